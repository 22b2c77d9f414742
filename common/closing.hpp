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
// The one clean-up rule of the kit, for everything else: an ordinary error of
// a clean-up call is dropped (made while another error is on its way, it must
// not hide that error); an interrupt (KeyboardInterrupt, SystemExit) always
// passes and takes the place of whatever was on its way.
//
//   releasing(environment, "close", [&] { read(environment); });   // a close error after success raises
//   releasing_quietly(response, "close", [&] { return read(response); });
//   catch (...) { release_quietly(file, "close"); throw; }
//   release_quietly(os, "close", descriptor);                     // object.method(*args)
#pragma once

#include <pybind11/pybind11.h>

#include "common/pending_error.hpp"

#include <type_traits>
#include <utility>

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

// resource.method(*args), for clean-up whose own ordinary error must not
// replace the result or the failure already on its way: such an error is
// dropped, an interrupt passes. A None resource is nothing to release. An error
// the interpreter's indicator already held is kept aside during the call and
// put back after it, unless an interrupt takes its place.
template <class... Args>
void release_quietly(py::handle resource, const char *method, Args &&...args) {
    if (resource.is_none()) return;
    PendingError pending;
    try {
        resource.attr(method)(std::forward<Args>(args)...);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            pending.drop();
            throw;
        }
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

// Runs body() and then releases the resource quietly on every way out: the
// release's ordinary error is dropped after success too, an interrupt passes.
// The release is resource.method(*args).
template <class Body, class... Args>
auto releasing_quietly(py::handle resource, const char *method, Body &&body, const Args &...args)
    -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } catch (...) {
            release_quietly(resource, method, args...);
            throw;
        }
        release_quietly(resource, method, args...);
    } else {
        auto result = [&] {
            try {
                return body();
            } catch (...) {
                release_quietly(resource, method, args...);
                throw;
            }
        }();
        release_quietly(resource, method, args...);
        return result;
    }
}

}  // namespace vorlan
