// The host's own text operations on str values, as the text readers use them:
// positions and lengths count characters, white space is what str.strip()
// removes, and removing a text replaces every occurrence of it, from the left.
#pragma once

#include <pybind11/pybind11.h>

#include "common/host_operators.hpp"

namespace vorlan::tensors::text_ops {
namespace py = pybind11;

inline bool contains(const py::handle &text, const py::handle &part) {
    const int found = PySequence_Contains(text.ptr(), part.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}
inline bool contains(const py::handle &text, const char *part) { return contains(text, py::str(part)); }

inline py::str strip(const py::handle &text) { return text.attr("strip")(); }
inline bool ends_with(const py::handle &text, const char *end) {
    return py::cast<bool>(text.attr("endswith")(end));
}
inline bool starts_with(const py::handle &text, const char *start) {
    return py::cast<bool>(text.attr("startswith")(start));
}
inline Py_ssize_t length(const py::handle &text) {
    const Py_ssize_t size = PyObject_Length(text.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}
inline bool empty(const py::handle &text) { return length(text) == 0; }
// text[at] as a code point, for 0 <= at < length(text).
inline Py_UCS4 char_at(const py::handle &text, Py_ssize_t at) {
    const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), at);
    if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return c;
}
// Every occurrence of `part` replaced by nothing; an empty part changes nothing.
inline py::str remove(const py::handle &text, const py::handle &part) {
    if (length(part) == 0) return py::reinterpret_borrow<py::str>(text);
    return text.attr("replace")(part, "");
}
inline py::str remove_first(const py::handle &text, const char *part) {
    return text.attr("replace")(part, "", 1);
}
inline py::str concat(const py::handle &left, const py::handle &right) {
    return host::steal<py::str>(PyUnicode_Concat(left.ptr(), right.ptr()));
}
inline py::str slice(const py::handle &text, Py_ssize_t begin, Py_ssize_t end) {
    return host::steal<py::str>(PyUnicode_Substring(text.ptr(), begin, end));
}
// str.rfind(part, begin, end): -1 when there is none.
inline Py_ssize_t rfind(const py::handle &text, const char *part, Py_ssize_t begin, Py_ssize_t end) {
    const Py_ssize_t at = PyUnicode_Find(text.ptr(), py::str(part).ptr(), begin, end, -1);
    if (at == -2) throw py::error_already_set();
    return at;
}
inline Py_ssize_t find(const py::handle &text, const char *part, Py_ssize_t begin) {
    const Py_ssize_t at = PyUnicode_Find(text.ptr(), py::str(part).ptr(), begin, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw py::error_already_set();
    return at;
}

// The "/..." alternative begins only at the start of the text, after white
// space or after an opening bracket or quote: "either/or", "km/h" and "24/7"
// name no file.
inline constexpr const char *kPathPattern = R"((https?://[^\s\t\r\n]+|(?<![^\s(\[{"'])/[^\s\t\r\n]+))";

}  // namespace vorlan::tensors::text_ops
