// Local dataset files are opened only when they are regular files: a pipe, a
// device or a socket in their place would block the reader or stream without end.
//
//   py::object file = local_file::open_regular(path, "rb");
//   py::object text = local_file::open_regular(path, "r", "utf-8-sig", "");   // encoding, newline
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors::local_file {
namespace py = pybind11;

// builtins.open on a descriptor opened without waiting (O_NONBLOCK where the
// host has it); anything but a regular file raises OSError and leaves nothing open.
py::object open_regular(const py::str &path, const char *mode, const char *encoding = nullptr,
                        const char *newline = nullptr);

}  // namespace vorlan::tensors::local_file
