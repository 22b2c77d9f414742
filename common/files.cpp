#include "common/files.hpp"

#include "common/args.hpp"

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

}  // namespace

void write_replacing(py::handle path, bool binary, const std::function<void(py::handle file)> &write) {
    const py::module_ os = py::module_::import("os");
    const py::object os_path = os.attr("path");
    py::object directory = os_path.attr("dirname")(path);
    if (!args::truth(directory)) directory = py::str(".");
    const py::object name = py::str(".{}.{}.part").format(os_path.attr("basename")(path),
                                                          py::module_::import("secrets").attr("token_hex")(6));
    const py::object temporary = os_path.attr("join")(directory, name);
    const py::object open = py::module_::import("builtins").attr("open");
    try {
        py::object file = binary ? open(temporary, "xb") : open(temporary, "x", py::arg("encoding") = "utf-8");
        try {
            write(file);
        } catch (...) {
            try {
                file.attr("close")();
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
            }
            throw;
        }
        file.attr("close")();
        os.attr("replace")(temporary, path);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        remove_quietly(os, temporary);
        try {
            std::rethrow_exception(failure);
        } catch (py::error_already_set &error) {
            raise_against_path(error, temporary, path);
        }
    }
}

}  // namespace vorlan::files
