// Files that are replaced whole or not at all, and files read only when they
// are regular files:
//
//   files::write_replacing(path, true, [&](py::handle file) { save(value, file); });
//   py::object file = files::open_regular(path, "rb");
//   py::object text = files::open_regular(path, "r", "utf-8-sig", "");   // encoding, newline
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vorlan {
namespace py = pybind11;

namespace files {

// Writes `path` through a temporary file beside it (created exclusively, so it
// respects the umask, under a short name of fixed length), renamed over `path`
// only once `write(file)` succeeded and the data reached the disk; the folder is
// synced after the rename, so a power loss leaves the old file or the new one.
// The new file keeps the permission bits of the file it replaces, and has
// them from its creation on (the umask applying until the final chmod); a file the
// user may not write is refused (PermissionError) as opening it would be. A
// symbolic link at `path` stays: the file it points to is replaced.
// On any failure the temporary file is removed and an earlier file at `path`
// stays as it was; a file-system error about the temporary file is raised
// against `path`, as a direct write of `path` would raise it.
// Text files are written as UTF-8.
void write_replacing(py::handle path, bool binary, const std::function<void(py::handle file)> &write);

// builtins.open on a descriptor opened without waiting (O_NONBLOCK where the
// host has it): a pipe, a device or a socket in place of the file would block
// the reader or stream without end, so anything but a regular file raises
// OSError and leaves nothing open.
py::object open_regular(const py::str &path, const char *mode, const char *encoding = nullptr,
                        const char *newline = nullptr);

}  // namespace files
}  // namespace vorlan
