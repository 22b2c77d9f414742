// Builds real Python classes at module execution: type(name, bases, namespace)
// with C++ functions as methods and private names in the host's mangled form.
//
//   ClassBuilder cls(module, "VorlanTorch", py::make_tuple(torch_module_base));
//   cls.def("__init__", &init, py::arg("device") = py::none());
//   cls.def("__toTensor", &to_tensor, py::arg("data") = cls.shared_list());
//   cls.build();
//
// Defaults are stored once when the class is made, so a [] or {} default is one
// object shared by every call that omits it, as in the host language.
//
// A call that cannot be bound to a method's parameters (an unknown keyword, too
// many positional arguments, a missing one, ...) raises the host's own
// TypeError, worded as for a def with the same parameters and the qualified
// name "<Class>.<member>".
#pragma once

#include <pybind11/pybind11.h>
#include "common/probe.hpp"

#include <string>
#include <utility>

namespace vorlan {
namespace py = pybind11;

// "__files_path" in class "VorlanTensors" -> "_VorlanTensors__files_path";
// dunder names ("__init__") and names without two leading underscores are kept.
std::string mangle(const std::string &class_name, const std::string &name);

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, std::string name, py::tuple bases = py::tuple());

    const std::string &name() const { return name_; }
    std::string mangled(const std::string &member) const { return mangle(name_, member); }

    template <class Func, class... Extra>
    ClassBuilder &def(const std::string &member, Func &&function, const Extra &...extra) {
        const std::string key = mangled(member);
        // pybind11 takes a function named "__init__" or "__setstate__" for its
        // own constructor protocol; store it under the key, name it otherwise.
        const std::string shown = (key == "__init__" || key == "__setstate__") ? key.substr(2, key.size() - 4) : key;
        py::cpp_function method(std::forward<Func>(function), py::name(shown.c_str()), py::is_method(module_),
                                extra...);
        namespace_[py::str(key)] = with_binding_errors(method, shown, member);
        return *this;
    }

    ClassBuilder &attr(const std::string &member, py::handle value);

    // Makes the class, stores it in the module under its name and returns it.
    py::object build();

private:
    // The method with one more overload, tried only when the method's own
    // parameters do not take the call: it raises the host's TypeError.
    py::object with_binding_errors(const py::cpp_function &method, const std::string &shown,
                                   const std::string &member) const;

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict namespace_;
};

// Instance state kept in mangled private attributes:
//   Private state(self, "VorlanTensors");  state.set("__files_path", value);
class Private {
public:
    Private(py::handle self, const std::string &class_name) : self_(self), prefix_(prefix(class_name)) {}

    py::object get(const char *member) const { return py::getattr(self_, key(member).c_str()); }
    py::object get(const char *member, py::handle fallback) const {
        return probe::attr_or(self_, key(member).c_str(), fallback);
    }
    void set(const char *member, py::handle value) const { py::setattr(self_, key(member).c_str(), value); }
    bool has(const char *member) const { return probe::has_attr(self_, key(member).c_str()); }
    std::string key(const char *member) const { return prefix_ + member; }
    py::handle self() const { return self_; }

private:
    static std::string prefix(const std::string &class_name);  // "_" and the name without leading "_"
    py::handle self_;
    std::string prefix_;
};

}  // namespace vorlan
