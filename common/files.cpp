#include "common/files.hpp"

#include "common/args.hpp"
#include "common/closing.hpp"

#include <exception>

namespace vorlan::files {
namespace {

void remove_quietly(const py::module_ &os, py::handle temporary) {
    try {
        if (args::truth(os.attr("path").attr("lexists")(temporary))) os.attr("remove")(temporary);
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
        py::module_::import("builtins").attr("OSError")(value.attr("errno"), value.attr("strerror"), path);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(replaced.ptr())), replaced.ptr());
    throw py::error_already_set();
}

// The permission bits of the file at `target`, or None when there is none.
// A file the user may not write is refused as opening it for writing would be.
py::object writable_mode(const py::module_ &os, py::handle target, py::handle path) {
    PyObject *status = PyObject_CallMethod(os.ptr(), "stat", "O", target.ptr());
    if (!status) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object mode = py::module_::import("stat").attr("S_IMODE")(py::reinterpret_steal<py::object>(status).attr("st_mode"));
    if (!args::truth(os.attr("access")(target, os.attr("W_OK")))) {
        py::object errno_module = py::module_::import("errno");
        py::object denied = py::module_::import("builtins").attr("PermissionError")(
            errno_module.attr("EACCES"), os.attr("strerror")(errno_module.attr("EACCES")), path);
        PyErr_SetObject(PyExc_PermissionError, denied.ptr());
        throw py::error_already_set();
    }
    return mode;
}

void release_descriptor(const py::module_ &os, py::handle descriptor) {
    try {
        os.attr("close")(descriptor);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// Makes the rename itself durable; a folder that cannot be synced (some file
// systems refuse) leaves the rename as the system keeps it.
void sync_directory(const py::module_ &os, py::handle directory) {
    py::object descriptor;
    try {
        descriptor = os.attr("open")(directory, os.attr("O_RDONLY"));
        os.attr("fsync")(descriptor);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
    if (descriptor) os.attr("close")(descriptor);
}

}  // namespace

void write_replacing(py::handle path, bool binary, const std::function<void(py::handle file)> &write) {
    const py::module_ os = py::module_::import("os");
    const py::object os_path = os.attr("path");
    // A symbolic link stays: the file it points to is the one replaced.
    py::object target = py::reinterpret_borrow<py::object>(path);
    if (args::truth(os_path.attr("islink")(path))) target = os_path.attr("realpath")(path);
    py::object directory = os_path.attr("dirname")(target);
    if (!args::truth(directory)) directory = py::str(".");
    const py::object mode = writable_mode(os, target, path);
    // Short and of fixed length, so that any name the target may have fits.
    const py::object name = py::str(".{}.tmp").format(py::module_::import("secrets").attr("token_hex")(8));
    const py::object temporary = os_path.attr("join")(directory, name);
    const py::object open = py::module_::import("builtins").attr("open");
    try {
        // Created with the permission bits of the file it replaces (0666 for a
        // new one), the umask applying: the new content is never readable by
        // anyone the old file kept out.
        const int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                          os.attr("O_EXCL").cast<int>() | os.attr("O_NOFOLLOW").cast<int>() |
                          os.attr("O_CLOEXEC").cast<int>();
        py::object descriptor =
            os.attr("open")(temporary, flags, mode.is_none() ? py::object(py::int_(0666)) : mode);
        py::object file;
        try {
            file = binary ? open(descriptor, "wb") : open(descriptor, "w", py::arg("encoding") = "utf-8");
        } catch (...) {
            release_descriptor(os, descriptor);
            throw;
        }
        releasing(file, "close", [&] {
            write(file);
            // On disk before the rename: a power loss leaves the old file or the new one.
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        });
        if (!mode.is_none()) os.attr("chmod")(temporary, mode);
        os.attr("replace")(temporary, target);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        remove_quietly(os, temporary);
        try {
            std::rethrow_exception(failure);
        } catch (py::error_already_set &error) {
            raise_against_path(error, temporary, path);
        }
    }
    sync_directory(os, directory);
}

}  // namespace vorlan::files
