// The host's own text operations on str values, as the text readers use them:
// positions and lengths count characters, white space is what str.strip()
// removes, and removing a text replaces every occurrence of it, from the left.
#pragma once

#include <pybind11/pybind11.h>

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
inline bool empty(const py::handle &text) { return PyObject_Length(text.ptr()) == 0; }
inline Py_ssize_t length(const py::handle &text) {
    const Py_ssize_t size = PyObject_Length(text.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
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
    PyObject *joined = PyUnicode_Concat(left.ptr(), right.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}
inline py::str slice(const py::handle &text, Py_ssize_t begin, Py_ssize_t end) {
    PyObject *part = PyUnicode_Substring(text.ptr(), begin, end);
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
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
