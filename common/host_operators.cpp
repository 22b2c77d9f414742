/*
 * Runs the host's operators and lookups from C++, turning every failing C-API call into a thrown
 * py::error_already_set with the Python error still set. Comparison, indexing and pair unpacking
 * go through the abstract object API. import_from reads sys.modules directly only while own_import
 * finds builtins.__import__ untouched, and otherwise calls the current __import__. private_method
 * and is_own_method look up and check class-mangled method names on an instance.
 */
#include "common/host_operators.hpp"

#include "common/classes.hpp"
#include "common/probe.hpp"

#include <cstring>
#include <string>

namespace vorlan::host {

bool compare(py::handle a, py::handle b, int op) {
    // Any result above zero counts as true; for Py_EQ and Py_NE, identical objects are decided
    // without calling their methods.
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object item(py::handle container, Py_ssize_t index) {
    // An int key passes the index unchanged, so -1 reaches the container's own __getitem__ and
    // counts from its end.
    py::object key = py::int_(index);
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::object iterator = steal(PyObject_GetIter(value.ptr()));
    py::object items[2];
    for (int count = 0; count < 2; ++count) {
        PyObject *next = PyIter_Next(iterator.ptr());
        if (!next) {
            // A NULL with an error set means the iterator itself raised; a NULL without one means
            // it ran out early.
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
        }
        items[count] = py::reinterpret_steal<py::object>(next);
    }
    // At most three items are drawn: for a three-item tuple, two are kept and the third raises the
    // too-many error.
    PyObject *extra = PyIter_Next(iterator.ptr());
    if (extra) {
        Py_DECREF(extra);
        throw py::value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

namespace {

// The builtins of the running code (a borrowed dictionary; never NULL while
// the interpreter runs).
PyObject *builtins() { return PyEval_GetBuiltins(); }

// True while `__import__` of the builtins is the interpreter's own function.
// Only inspects objects; no host code runs.
bool own_import() {
    PyObject *function = PyDict_GetItemString(builtins(), "__import__");  // borrowed
    if (!function || !PyCFunction_Check(function)) return false;
    PyObject *owner = PyCFunction_GET_SELF(function);
    // Only a C function whose owner is the builtins module and whose name is __import__ passes;
    // any other object under that key counts as a replacement.
    return owner && PyModule_Check(owner) && PyModule_GetDict(owner) == builtins() &&
           std::strcmp(reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_name, "__import__") == 0;
}

[[noreturn]] void raise_missing_name(const py::object &imported, const char *module, const char *name) {
    // The closing quote after the module name comes from `where`, giving e.g. cannot import name
    // 'x' from 'os' (file).
    std::string where = module;
    if (probe::has_attr(imported, "__file__") && !imported.attr("__file__").is_none()) {
        where += "' (" + py::str(imported.attr("__file__")).cast<std::string>() + ")";
    } else {
        where += "' (unknown location)";
    }
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s", name, where.c_str());
    throw py::error_already_set();
}

}  // namespace

py::object import_from(const char *module, const char *name) {
    if (own_import()) {
        // An imported module is taken from sys.modules without a pass through
        // the import machinery; one not imported yet, blocked (None), or
        // without the name (a submodule not imported yet) takes the full path.
        py::object found = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(module).ptr()));
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found && !found.is_none()) {
            PyObject *value = PyObject_GetAttrString(found.ptr(), name);
            if (value) return py::reinterpret_steal<py::object>(value);
            // Only a missing attribute falls through to the full import; other lookup errors
            // propagate.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    PyObject *import_function = PyDict_GetItemString(builtins(), "__import__");
    if (!import_function) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw py::error_already_set();
    }
    const py::object importer = py::reinterpret_borrow<py::object>(import_function);
    // A non-empty fromlist makes __import__ return the last dotted part, os.path rather than os;
    // level 0 makes the import absolute.
    py::object imported = importer(module, py::none(), py::none(), py::make_tuple(name), 0);
    PyObject *value = PyObject_GetAttrString(imported.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_missing_name(imported, module, name);
}

py::object private_method(py::handle self, const char *class_name, const char *method) {
    return steal(PyObject_GetAttrString(self.ptr(), mangle(class_name, method).c_str()));
}

py::object private_method(py::handle self, const char *class_name, const char *method, py::handle fallback) {
    return probe::attr_or(self, mangle(class_name, method).c_str(), fallback);
}

bool is_own_method(py::handle found, py::handle self, const char *class_name, const char *method) {
    // The object must be a bound method on exactly this instance; a plain function stored on the
    // instance fails here.
    if (!PyMethod_Check(found.ptr()) || PyMethod_GET_SELF(found.ptr()) != self.ptr()) return false;
    PyObject *function = PyMethod_GET_FUNCTION(found.ptr());
    if (!PyCFunction_Check(function)) return false;
    const PyMethodDef *definition = reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
    return definition && definition->ml_name && mangle(class_name, method) == definition->ml_name;
}

}  // namespace vorlan::host
