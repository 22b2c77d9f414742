/*
 * Attribute lookups that treat an Exception-family lookup error as absence and clear it; anything
 * else, interrupts included, is rethrown with the indicator still set.
 */
#include "common/probe.hpp"

namespace vorlan::probe {

bool has_attr(py::handle value, const char *name) {
    PyObject *found = PyObject_GetAttrString(value.ptr(), name);
    if (found) {
        Py_DECREF(found);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object attr_or(py::handle value, const char *name, py::handle fallback) {
    PyObject *found = PyObject_GetAttrString(value.ptr(), name);
    // Steals the new reference the lookup returned.
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

}  // namespace vorlan::probe
