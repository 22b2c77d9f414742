#include "common/module.hpp"

#include "common/lazy.hpp"
#include "common/report.hpp"

#include <cstdio>

namespace vorlan {
namespace {
std::string g_qualname;
std::string g_package;
}  // namespace

const std::string &module_qualname() { return g_qualname; }
const std::string &package_name() { return g_package; }

namespace glue {

std::string version_warning(const char *module, int built_major, int built_minor, int run_major,
                            int run_minor) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  built_major, built_minor, module, "does not match", run_major, run_minor);
    return buffer;
}

PyObject *create_module(PyObject *spec, PyModuleDef *) {
    // Only the main interpreter may load the module. This must run before any
    // pybind11 call: pybind11's internals wait on the main GIL state otherwise.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

static int check_version(const char *module) {
    const unsigned long runtime = Py_Version;
    const int major = static_cast<int>((runtime >> 24) & 0xff);
    const int minor = static_cast<int>((runtime >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    const std::string text = version_warning(module, PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1);
}

int exec_module(ModuleRecord &record, PyObject *module) {
    if (record.first) {
        if (record.first == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     record.name);
        return -1;
    }
    if (check_version(record.name) < 0) return -1;
    record.first = Py_NewRef(module);
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        g_qualname = py::str(m.attr("__name__")).cast<std::string>();
        const auto dot = g_qualname.rfind('.');
        g_package = dot == std::string::npos ? std::string() : g_qualname.substr(0, dot);
        // What the module makes once is made here, before any of its classes
        // exists: never on first use inside a call (common/threading.hpp).
        make_lazy_type();
        record.body(m);
        return 0;
    } catch (...) {
        // A failed execution does not count as the first initialisation: the
        // error reaches the importer, and a later import may try again.
        Py_CLEAR(record.first);
        try {
            report::current_error().restore();
        } catch (py::error_already_set &error) {  // outside the Exception family
            error.restore();
        }
        return -1;
    }
}

}  // namespace glue
}  // namespace vorlan
