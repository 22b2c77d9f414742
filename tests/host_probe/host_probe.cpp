// Test-only module exposing the host operations of common/host_operators to
// the test suite. Built only with -DVORLAN_TEST_PROBES=ON.
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/module.hpp"

namespace vorlan::host_probe {
namespace {

constexpr const char *kClass = "Counter";

// Returns host::add of the private __count and by without storing the sum back, so after __init__
// each call with by=1 gives 1.
py::object step(py::object self, py::object by) { return host::add(Private(self, kClass).get("__count"), by); }

void define(py::module_ &m) {
    m.def("import_from", [](const std::string &module, const std::string &name) { return host::import_from(module, name); });
    // steal(PySequence_Tuple(value)): the host's tuple(value), or its error.
    m.def("stolen_tuple", [](py::object value) { return host::steal<py::tuple>(PySequence_Tuple(value.ptr())); });
    m.def("call_private", [](py::object self, const std::string &method, py::args rest) {
        // The extra positional arguments are unpacked and passed on to the private method named by
        // method, resolved under the Counter class name.
        return host::call_private(self, kClass, method.c_str(), *rest);
    });
    m.def("private_method_or", [](py::object self, const std::string &method, py::object fallback) {
        return host::private_method(self, kClass, method.c_str(), fallback);
    });
    m.def("is_own_method", [](py::object self, const std::string &method) {
        // Looks the private method up on self, then hands that result to is_own_method with the
        // same instance, class and name.
        return host::is_own_method(host::private_method(self, kClass, method.c_str()), self, kClass, method.c_str());
    });

    ClassBuilder cls(m, kClass);
    // __step reads __count, so an instance must be initialised before __step is called.
    cls.def("__init__", [](py::object self) { Private(self, kClass).set("__count", py::int_(0)); });
    cls.def("__step", &step, py::arg("by") = 1);
    cls.build();
}

}  // namespace
}  // namespace vorlan::host_probe

VORLAN_MODULE(_host_probe, "Test access to the host operations of the shared glue.", vorlan::host_probe::define)
