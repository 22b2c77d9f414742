/*
 * Resolves the package's other modules at run time through importlib, so a sibling is imported
 * only when first asked for, and holds the shared documentation prose. from_sibling builds on
 * import_sibling and raises the same error a relative from-import would.
 */
#include "common/siblings.hpp"

#include "common/module.hpp"

namespace vorlan {

const char *const kArchitectureDoc =
    "Vorlan networks are trained by direct adjustment: the weights are computed in a single pass "
    "from the desired outputs back to the inputs, by division per sample or by a pseudo-inverse, "
    "instead of by gradient descent over repeated backpropagation cycles. Hidden layers, when "
    "declared, hold random weights that shape the features the output weights are solved for. "
    "The same one-pass layer extends to transformer language models, as their output projection. "
    "The networks run on CPU, GPU, TPU and MPS devices.";

py::module_ import_sibling(const std::string &name) {
    py::object import_module = host::import_from("importlib", "import_module");
    // An empty package name imports the module by its plain name; otherwise ".name" is resolved
    // against the package.
    if (package_name().empty()) return import_module(name);
    return import_module("." + name, package_name());
}

py::object from_sibling(const std::string &module, const char *name) {
    py::module_ sibling = import_sibling(module);
    PyObject *value = PyObject_GetAttrString(sibling.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only AttributeError becomes ImportError; other lookup errors propagate.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name,
                 py::str(sibling.attr("__name__")).cast<std::string>().c_str());
    throw py::error_already_set();
}

}  // namespace vorlan
