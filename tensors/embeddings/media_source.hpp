// The bytes of an attachment named by a path or a web address.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

// The whole content of a local regular file. Anything else at the path (a
// directory, a device, a pipe) raises without being read; a pipe is opened
// without waiting for a writer.
py::object read_regular_file(const py::str &path);

// True when `path` names a regular file (symbolic links followed).
bool is_regular_file(const py::str &path);

// The body of a web address, within the download limits.
py::object download_body(const py::str &address);

}  // namespace vorlan::tensors::embeddings
