// A named temporary file that libraries read by name, for the length of one
// body:
//
//   py::object array = with_temporary_file(".nii", data, [](const py::str &name) { return read(name); });
//
// The file is written and closed before the body opens it by name (so it can
// be opened on every host) and removed on every way out. A failed removal is
// ignored; an interrupt during the removal passes (the kit's clean-up rule,
// common/closing.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "common/closing.hpp"

#include <string>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

// A new file in the system temporary directory whose name ends in `suffix`,
// holding `data` (any bytes-like object); returns its name. On failure
// nothing is left behind.
py::str write_temporary_file(const std::string &suffix, py::handle data);

template <class Body>
auto with_temporary_file(const std::string &suffix, py::handle data, Body &&body) -> decltype(body(py::str())) {
    const py::str name = write_temporary_file(suffix, data);
    return releasing_quietly(py::module_::import("os"), "remove",
                             [&] { return body(name); }, name);
}

}  // namespace vorlan::tensors::embeddings
