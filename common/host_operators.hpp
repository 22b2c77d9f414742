// The host's operators on any objects (tensors, arrays, numbers), each raising
// what the host's own expression would raise:
//
//   py::object sum = host::add(a, b);                       // a + b
//   if (host::less(count, py::int_(1))) ...                 // count < 1, by its truth value
//   py::object row = host::item(rows, 0);                   // rows[0]
//   auto [kind, size] = host::unpack_pair(declaration);     // kind, size = declaration
//   py::object owned = host::steal(PyNumber_Negative(v.ptr()));  // a new reference, or the error
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vorlan {
namespace py = pybind11;

namespace host {

// Owns the new reference a C-API call returns; NULL raises the error it set.
inline py::object steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

inline py::object matmul(py::handle a, py::handle b) { return steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object multiply(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object divide(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object remainder(py::handle a, py::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object to_int(py::handle value) { return steal(PyNumber_Long(value.ptr())); }     // int(value)
inline py::object to_float(py::handle value) { return steal(PyNumber_Float(value.ptr())); }  // float(value)

// a <op> b by its truth value (op: Py_EQ, Py_LT, ...).
bool compare(py::handle a, py::handle b, int op);
inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool not_equals(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
inline bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
inline bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }

// container[index], for any container type.
py::object item(py::handle container, Py_ssize_t index);

// `first, second = value`: any iterable of exactly two items, with the host's
// ValueError texts for fewer or more.
std::pair<py::object, py::object> unpack_pair(py::handle value);

}  // namespace host
}  // namespace vorlan
