// The host's operations on any objects (tensors, arrays, numbers, instances),
// each raising what the host's own expression or statement would raise:
//
//   py::object sum = host::add(a, b);                       // a + b
//   if (host::less(count, py::int_(1))) ...                 // count < 1, by its truth value
//   py::object row = host::item(rows, 0);                   // rows[0]
//   auto [kind, size] = host::unpack_pair(declaration);     // kind, size = declaration
//   py::object owned = host::steal(PyNumber_Negative(v.ptr()));     // a new reference, or the error
//   py::list copy = host::steal<py::list>(PySequence_List(v.ptr()));
//   py::object join = host::import_from("os.path", "join");  // from os.path import join
//   host::call_private(self, "VorlanTorch", "__toTensor", py::arg("array") = rows);
//                                                            // self._VorlanTorch__toTensor(array=rows)
//
// These are the only forms for owning a new reference from the C API, for a
// name from a library module and for a private method of an instance.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace vorlan {
namespace py = pybind11;

namespace host {

// Owns the new reference a C-API call returns; NULL raises the error it set.
template <class T = py::object>
T steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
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

// `from module import name`, looked up at every call: a name a host or a test
// replaced in the module is the one returned, a module blocked in sys.modules
// (None) raises the host's ImportError, and a missing name raises ImportError
// with the host's text. A module already imported is read from sys.modules, as
// the import statement does, unless the builtin `__import__` was replaced: the
// replacement is then called, as the statement calls it.
py::object import_from(const char *module, const char *name);
inline py::object import_from(const std::string &module, const std::string &name) {
    return import_from(module.c_str(), name.c_str());
}

// import_from for a name that some versions or systems lack: where the module
// has no such name (ImportError, a missing name or a missing module),
// `fallback` stands in for it; anything else raised while looking it up passes.
//
//   flags |= host::import_from_or("os", "O_NONBLOCK", py::int_(0)).cast<int>();
inline py::object import_from_or(const char *module, const char *name, py::handle fallback) {
    try {
        return import_from(module, name);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
        return py::reinterpret_borrow<py::object>(fallback);
    }
}

// The private method `method` ("__toTensor") of the instance, under the name
// the class `class_name` gives it (`_VorlanTorch__toTensor`), looked up on the
// instance at every call: a method a host put on the instance or the class is
// the one found. With `fallback`, an instance without it (a missing attribute,
// or an Exception-family error while looking it up) gives `fallback`;
// interrupts pass.
py::object private_method(py::handle self, const char *class_name, const char *method);
py::object private_method(py::handle self, const char *class_name, const char *method, py::handle fallback);

// private_method(self, class_name, method)(args...).
template <class... Args>
py::object call_private(py::handle self, const char *class_name, const char *method, Args &&...args) {
    return private_method(self, class_name, method)(std::forward<Args>(args)...);
}

// Whether `found` (from private_method) is the class's own method bound to
// `self`, not one a host put in its place; the class's own may then be taken
// by a faster path than a call through the host.
bool is_own_method(py::handle found, py::handle self, const char *class_name, const char *method);

}  // namespace host
}  // namespace vorlan
