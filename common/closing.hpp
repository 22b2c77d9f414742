// Runs a body with an open file or web answer and closes it on every way out,
// as the host's `with` statement closes what it opened:
//
//   py::object file = open(path, py::arg("encoding") = "utf-8");
//   py::object text = closing(file, [&] { return file.attr("read")(); });
//   closing(file, [&] { file.attr("seek")(offset); extract(file); });
//
// close() is called once, after the body returns or raises. A close that raises
// after the body succeeded is the caller's error; a close that raises while the
// body's own error is on its way takes that error's place.
//
// releasing() is the same for clean-up that must not hide the body's own
// failure: an ordinary error of the clean-up call made while the body's error
// is on its way is dropped; an interrupt (KeyboardInterrupt, SystemExit)
// always passes.
//
//   releasing(environment, "close", [&] { read(environment); });
//   release_quietly(transaction, "abort");   // an ordinary error dropped
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

namespace vorlan {
namespace py = pybind11;

template <class Body>
auto closing(py::handle resource, Body &&body) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } catch (...) {
            resource.attr("close")();
            throw;
        }
        resource.attr("close")();
    } else {
        auto result = [&] {
            try {
                return body();
            } catch (...) {
                resource.attr("close")();
                throw;
            }
        }();
        resource.attr("close")();
        return result;
    }
}

// resource.method(), for clean-up whose own ordinary error must not replace
// the result or the failure already on its way: such an error is dropped, an
// interrupt passes. A None resource is nothing to release.
inline void release_quietly(py::handle resource, const char *method) {
    if (resource.is_none()) return;
    try {
        resource.attr(method)();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

template <class Body>
auto releasing(py::handle resource, const char *method, Body &&body) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } catch (...) {
            release_quietly(resource, method);
            throw;
        }
        resource.attr(method)();
    } else {
        auto result = [&] {
            try {
                return body();
            } catch (...) {
                release_quietly(resource, method);
                throw;
            }
        }();
        resource.attr(method)();
        return result;
    }
}

}  // namespace vorlan
