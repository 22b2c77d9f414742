// Argument rules shared by the answering methods. A value counts as a number
// only when its exact type is int or float (a bool is neither here).
#pragma once

#include <pybind11/pybind11.h>

#include "common/host_operators.hpp"

#include <optional>

namespace vorlan::tensors::answering {
namespace py = pybind11;

// A new list of the items of an exact list or tuple; anything else gives [].
inline py::list list_copy(py::handle value) {
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        return host::steal<py::list>(PySequence_List(value.ptr()));
    }
    return py::list();
}

// sequence[-1], by the sequence protocol.
inline py::object last_item(const py::object &sequence) { return host::steal(PySequence_GetItem(sequence.ptr(), -1)); }

inline bool is_int_or_float(py::handle value) {
    return PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr());
}

// float(value) clamped to [0, 1]: above 0 gives min(value, 1.0), anything else
// (0, negatives, NaN) 0.0. An int too large for a float raises OverflowError.
inline double clamped_precision(py::handle value) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (number > 0.0) return number < 1.0 ? number : 1.0;
    return 0.0;
}

// The precision of a call: clamped when an int or float, else nothing.
inline std::optional<double> given_precision(py::handle value) {
    if (!is_int_or_float(value)) return std::nullopt;
    return clamped_precision(value);
}

}  // namespace vorlan::tensors::answering
