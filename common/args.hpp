// Argument normalisation: arguments are never rejected. A number counts only
// when its exact type is bool, int or float; texts are converted with str();
// tuples become lists and single values one-element lists.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorlan {
namespace py = pybind11;

namespace args {

inline bool exact_bool(py::handle value) { return Py_IS_TYPE(value.ptr(), &PyBool_Type); }
inline bool exact_int(py::handle value) { return PyLong_CheckExact(value.ptr()); }
inline bool exact_float(py::handle value) { return PyFloat_CheckExact(value.ptr()); }
// bool, int or float by exact type
inline bool is_number(py::handle value) {
    return exact_bool(value) || exact_int(value) || exact_float(value);
}

// The host's truth value (bool(value)); raises what __bool__ raises.
bool truth(py::handle value);

// str(value), and its lower-cased and/or stripped forms, with the host's own
// Unicode rules (str.lower, str.strip without arguments).
py::str text(py::handle value);
py::str text_strip(py::handle value);
py::str text_lower_strip(py::handle value);  // str(value).lower().strip()
std::string utf8(py::handle text);           // a str as UTF-8 ("surrogatepass")

// A number of exact type bool/int/float as double, otherwise `fallback`.
double number_or(py::handle value, double fallback);
// A number of exact type bool/int/float truncated to an integer like int(), otherwise `fallback`.
long long integer_or(py::handle value, long long fallback);
// The value when its exact type is bool, otherwise `fallback`.
bool bool_or(py::handle value, bool fallback);

// Tuples become lists, lists stay (the same object), anything else becomes [value].
py::list as_list(py::handle value);

template <class T>
T clamp(T value, T low, T high) {
    return value < low ? low : (value > high ? high : value);
}

}  // namespace args
}  // namespace vorlan
