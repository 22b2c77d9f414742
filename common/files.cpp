#include "common/files.hpp"

#include "common/args.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"

#include <exception>

namespace vorlan::files {
namespace {

void remove_quietly(py::handle temporary) {
    try {
        if (args::truth(host::import_from("os.path", "lexists")(temporary))) {
            host::import_from("os", "remove")(temporary);
        }
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

[[noreturn]] void raise_against_path(py::error_already_set &error, py::handle temporary, py::handle path) {
    py::object value = error.value();
    const bool about_temporary = error.matches(PyExc_OSError) && !value.attr("errno").is_none() &&
                                 py::object(value.attr("filename")).equal(temporary);
    if (!about_temporary) throw;
    // OSError(errno, strerror, filename) makes the matching subclass.
    py::object replaced =
        host::import_from("builtins", "OSError")(value.attr("errno"), value.attr("strerror"), path);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(replaced.ptr())), replaced.ptr());
    throw py::error_already_set();
}

// The permission bits of the file at `target`, or None when there is none.
// A file the user may not write is refused as opening it for writing would be.
py::object writable_mode(py::handle target, py::handle path) {
    py::object status;
    try {
        status = host::import_from("os", "stat")(target);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
    py::object mode = host::import_from("stat", "S_IMODE")(status.attr("st_mode"));
    if (!args::truth(host::import_from("os", "access")(target, host::import_from("os", "W_OK")))) {
        const py::object denied_code = host::import_from("errno", "EACCES");
        py::object denied = host::import_from("builtins", "PermissionError")(
            denied_code, host::import_from("os", "strerror")(denied_code), path);
        PyErr_SetObject(PyExc_PermissionError, denied.ptr());
        throw py::error_already_set();
    }
    return mode;
}

void release_descriptor(py::handle descriptor) {
    try {
        host::import_from("os", "close")(descriptor);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// Makes the rename itself durable; a folder that cannot be synced (some file
// systems refuse) leaves the rename as the system keeps it.
void sync_directory(py::handle directory) {
    py::object descriptor;
    try {
        descriptor = host::import_from("os", "open")(directory, host::import_from("os", "O_RDONLY"));
        host::import_from("os", "fsync")(descriptor);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
    if (descriptor) host::import_from("os", "close")(descriptor);
}

}  // namespace

void write_replacing(py::handle path, bool binary, const std::function<void(py::handle file)> &write) {
    // A symbolic link stays: the file it points to is the one replaced.
    py::object target = py::reinterpret_borrow<py::object>(path);
    if (args::truth(host::import_from("os.path", "islink")(path))) {
        target = host::import_from("os.path", "realpath")(path);
    }
    py::object directory = host::import_from("os.path", "dirname")(target);
    if (!args::truth(directory)) directory = py::str(".");
    const py::object mode = writable_mode(target, path);
    // Short and of fixed length, so that any name the target may have fits.
    const py::object name = py::str(".{}.tmp").format(host::import_from("secrets", "token_hex")(8));
    const py::object temporary = host::import_from("os.path", "join")(directory, name);
    const py::object open = host::import_from("builtins", "open");
    try {
        // Created with the permission bits of the file it replaces (0666 for a
        // new one), the umask applying: the new content is never readable by
        // anyone the old file kept out.
        const auto flag = [](const char *name) { return host::import_from("os", name).cast<int>(); };
        const int flags =
            flag("O_WRONLY") | flag("O_CREAT") | flag("O_EXCL") | flag("O_NOFOLLOW") | flag("O_CLOEXEC");
        py::object descriptor = host::import_from("os", "open")(
            temporary, flags, mode.is_none() ? py::object(py::int_(0666)) : mode);
        py::object file;
        try {
            file = binary ? open(descriptor, "wb") : open(descriptor, "w", py::arg("encoding") = "utf-8");
        } catch (...) {
            release_descriptor(descriptor);
            throw;
        }
        releasing(file, "close", [&] {
            write(file);
            // On disk before the rename: a power loss leaves the old file or the new one.
            file.attr("flush")();
            host::import_from("os", "fsync")(file.attr("fileno")());
        });
        if (!mode.is_none()) host::import_from("os", "chmod")(temporary, mode);
        host::import_from("os", "replace")(temporary, target);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        remove_quietly(temporary);
        try {
            std::rethrow_exception(failure);
        } catch (py::error_already_set &error) {
            raise_against_path(error, temporary, path);
        }
    }
    sync_directory(directory);
}

py::object open_regular(const py::str &path, const char *mode, const char *encoding, const char *newline) {
    int flags = host::import_from("os", "O_RDONLY").cast<int>();
    for (const char *extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"}) {
        flags |= host::import_from_or("os", extra, py::int_(0)).cast<int>();
    }
    py::object descriptor = host::import_from("os", "open")(path, flags);
    try {
        py::object status = host::import_from("os", "fstat")(descriptor);
        if (!host::import_from("stat", "S_ISREG")(status.attr("st_mode")).cast<bool>()) {
            PyErr_Format(PyExc_OSError, "not a regular file: '%U'", path.ptr());
            throw py::error_already_set();
        }
        py::dict options;
        if (encoding) options["encoding"] = encoding;
        if (newline) options["newline"] = newline;
        return host::import_from("builtins", "open")(descriptor, mode, **options);
    } catch (...) {
        release_quietly(py::module_::import("os"), "close", descriptor);
        throw;
    }
}

}  // namespace vorlan::files
