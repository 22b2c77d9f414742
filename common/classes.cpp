#include "common/classes.hpp"

#include <pybind11/eval.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace vorlan {
namespace {

// A Python function with the parameters of `method` (names, kinds, which have
// defaults) and an empty body: calling it with a call the method cannot bind
// raises the TypeError the host raises for such a def.
py::object binding_model(const py::cpp_function &method, const std::string &member, const std::string &qualname) {
    const py::handle function = py::detail::get_function(method);
    const auto *record = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
    if (!record) throw std::logic_error(qualname + ": not a bound native function");
    const std::size_t count = record->nargs;
    auto name = [&](std::size_t i) {
        if (i < record->args.size() && record->args[i].name) return std::string(record->args[i].name);
        return (i == 0 && record->is_method) ? std::string("self") : "arg" + std::to_string(i);
    };
    auto has_default = [&](std::size_t i) { return i < record->args.size() && record->args[i].value; };
    const std::size_t positional = record->nargs_pos;
    // The host takes defaults of positional parameters only at the end.
    std::size_t first_default = positional;
    while (first_default > 0 && has_default(first_default - 1)) --first_default;

    std::string parameters;
    auto add = [&](const std::string &text) { parameters += (parameters.empty() ? "" : ", ") + text; };
    for (std::size_t i = 0; i < positional; ++i) {
        add(name(i) + (i >= first_default ? "=None" : ""));
        if (record->nargs_pos_only > 0 && i + 1 == record->nargs_pos_only) add("/");
    }
    std::size_t i = positional;
    const std::size_t keyword_end = count - (record->has_kwargs ? 1 : 0);
    if (record->has_args) {
        add("*" + name(i));
        ++i;
    } else if (i < keyword_end) {
        add("*");
    }
    for (; i < keyword_end; ++i) add(name(i) + (has_default(i) ? "=None" : ""));
    if (record->has_kwargs) add("**" + name(count - 1));

    py::dict scope;
    py::exec(py::str("def " + member + "(" + parameters + "):\n    pass\n"), scope, scope);
    py::object model = scope[py::str(member)];
    model.attr("__qualname__") = py::str(qualname);
    return model;
}

}  // namespace

std::string mangle(const std::string &class_name, const std::string &name) {
    if (name.size() < 3 || name.compare(0, 2, "__") != 0) return name;
    if (name.size() >= 4 && name.compare(name.size() - 2, 2, "__") == 0) return name;
    if (name.find('.') != std::string::npos) return name;
    const auto first = class_name.find_first_not_of('_');
    if (first == std::string::npos) return name;  // a class named only by underscores
    return "_" + class_name.substr(first) + name;
}

std::string Private::prefix(const std::string &class_name) {
    std::string result(1, '_');
    const auto first = class_name.find_first_not_of('_');
    if (first != std::string::npos) result.append(class_name, first, std::string::npos);
    return result;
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

py::object ClassBuilder::with_binding_errors(const py::cpp_function &method, const std::string &shown,
                                             const std::string &member) const {
    const std::string qualname = name_ + "." + member;
    py::object model = binding_model(method, member, qualname);
    // The method's documentation stays as it was: the added overload is not
    // part of what the method takes.
    auto *function = reinterpret_cast<PyCFunctionObject *>(py::detail::get_function(method).ptr());
    const char *before = function->m_ml->ml_doc;
    const std::optional<std::string> doc = before ? std::optional<std::string>(before) : std::nullopt;
    py::cpp_function chained(
        [model, qualname](py::args args, py::kwargs kwargs) -> py::object {
            model(*args, **kwargs);  // raises the host's TypeError for a call it cannot bind
            // Bound by name and number, refused by an argument's type.
            throw py::type_error(qualname + "() got an argument of a type it does not take");
        },
        py::name(shown.c_str()), py::is_method(module_), py::sibling(method));
    std::free(const_cast<char *>(function->m_ml->ml_doc));
    function->m_ml->ml_doc = doc ? strdup(doc->c_str()) : nullptr;
    return chained;
}

py::object ClassBuilder::build() {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type(py::str(name_), bases_, namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace vorlan
