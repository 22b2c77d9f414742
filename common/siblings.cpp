#include "common/siblings.hpp"

#include "common/module.hpp"
#include "common/probe.hpp"

namespace vorlan {

const char *const kArchitectureDoc =
    "Vorlan networks are trained by direct adjustment: the weights are computed in a single pass "
    "from the desired outputs back to the inputs, by division per sample or by a pseudo-inverse, "
    "instead of by gradient descent over repeated backpropagation cycles. Hidden layers, when "
    "declared, hold random weights that shape the features the output weights are solved for. "
    "The same one-pass layer extends to transformer language models, as their output projection. "
    "The networks run on CPU, GPU, TPU and MPS devices.";

py::module_ import_sibling(const std::string &name) {
    py::module_ importlib = py::module_::import("importlib");
    if (package_name().empty()) return importlib.attr("import_module")(name);
    return importlib.attr("import_module")("." + name, package_name());
}

py::object import_from(const std::string &module, const std::string &name) {
    py::object imported = py::module_::import("builtins")
                              .attr("__import__")(module, py::none(), py::none(), py::make_tuple(name), 0);
    PyObject *value = PyObject_GetAttrString(imported.ptr(), name.c_str());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string where = module;
    if (probe::has_attr(imported, "__file__") && !imported.attr("__file__").is_none()) {
        where += "' (" + py::str(imported.attr("__file__")).cast<std::string>() + ")";
    } else {
        where += "' (unknown location)";
    }
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s", name.c_str(), where.c_str());
    throw py::error_already_set();
}

py::object from_sibling(const std::string &module, const char *name) {
    py::module_ sibling = import_sibling(module);
    PyObject *value = PyObject_GetAttrString(sibling.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name,
                 py::str(sibling.attr("__name__")).cast<std::string>().c_str());
    throw py::error_already_set();
}

}  // namespace vorlan
