#include "common/host_operators.hpp"

#include <string>

namespace vorlan::host {

bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object item(py::handle container, Py_ssize_t index) {
    py::object key = py::int_(index);
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::object iterator = steal(PyObject_GetIter(value.ptr()));
    py::object items[2];
    for (int count = 0; count < 2; ++count) {
        PyObject *next = PyIter_Next(iterator.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
        }
        items[count] = py::reinterpret_steal<py::object>(next);
    }
    PyObject *extra = PyIter_Next(iterator.ptr());
    if (extra) {
        Py_DECREF(extra);
        throw py::value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

}  // namespace vorlan::host
