/*
 * Implements the normalisers declared in common/args.hpp on the CPython C API. Each converter
 * checks the value's exact type and either converts it or returns the caller's fallback, so values
 * of a subclass of int or float fall back instead of converting. An error the host reports is
 * rethrown as py::error_already_set, so it reaches the caller as the original Python exception.
 */
#include "common/args.hpp"

#include "common/host_operators.hpp"

#include <cmath>

namespace vorlan::args {

bool truth(py::handle value) {
    // PyObject_IsTrue gives -1 with an error set when __bool__ or __len__ raises; that error is
    // rethrown rather than read as false.
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::str text(py::handle value) {
    return host::steal<py::str>(PyObject_Str(value.ptr()));
}

py::str text_strip(py::handle value) { return text(value).attr("strip")(); }

py::str text_lower_strip(py::handle value) { return text(value).attr("lower")().attr("strip")(); }

std::string utf8(py::handle value) {
    const py::object bytes = host::steal(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

double number_or(py::handle value, double fallback) {
    if (exact_bool(value)) return value.ptr() == Py_True ? 1.0 : 0.0;
    if (exact_float(value)) return PyFloat_AS_DOUBLE(value.ptr());
    if (exact_int(value)) {
        const double result = PyLong_AsDouble(value.ptr());
        // -1.0 is also a real result, so only PyErr_Occurred tells an error apart, such as the
        // OverflowError for an int too large for a double.
        if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return result;
    }
    return fallback;
}

long long integer_or(py::handle value, long long fallback) {
    if (exact_bool(value)) return value.ptr() == Py_True ? 1 : 0;
    if (exact_int(value)) {
        int overflow = 0;
        const long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // Out-of-range ints saturate instead of raising: 2**70 gives INT64_MAX and -(2**70) gives
        // INT64_MIN.
        if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
        if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
        return result;
    }
    if (exact_float(value)) {
        const double number = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isnan(number) || std::isinf(number)) {
            // int() of these raises in the host
            throw py::value_error(std::isnan(number) ? "cannot convert float NaN to integer"
                                                     : "cannot convert float infinity to integer");
        }
        // Truncation toward zero matches int(): 2.7 gives 2 and -2.7 gives -2.
        return static_cast<long long>(std::trunc(number));
    }
    return fallback;
}

bool bool_or(py::handle value, bool fallback) {
    return exact_bool(value) ? value.ptr() == Py_True : fallback;
}

py::list as_list(py::handle value) {
    // A list comes back as the same object, so changes to the result reach the caller's list; a
    // tuple is copied into a new list.
    if (PyList_Check(value.ptr())) return py::reinterpret_borrow<py::list>(value);
    if (PyTuple_Check(value.ptr())) return py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
    py::list result;
    result.append(value);
    return result;
}

}  // namespace vorlan::args
