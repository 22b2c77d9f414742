#include "common/classes.hpp"

namespace vorlan {

std::string mangle(const std::string &class_name, const std::string &name) {
    if (name.size() < 3 || name.compare(0, 2, "__") != 0) return name;
    if (name.size() >= 4 && name.compare(name.size() - 2, 2, "__") == 0) return name;
    if (name.find('.') != std::string::npos) return name;
    const auto first = class_name.find_first_not_of('_');
    if (first == std::string::npos) return name;  // a class named only by underscores
    return "_" + class_name.substr(first) + name;
}

std::string Private::strip(const std::string &name) {
    const auto first = name.find_first_not_of('_');
    return first == std::string::npos ? std::string() : name.substr(first);
}

ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::tuple bases)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)) {
    // Without __module__, type() would take importlib's frame globals for it.
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = py::str(name_);
}

ClassBuilder &ClassBuilder::attr(const std::string &member, py::handle value) {
    namespace_[py::str(mangled(member))] = value;
    return *this;
}

py::object ClassBuilder::build() {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type(py::str(name_), bases_, namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace vorlan
