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

}  // namespace vorlan
