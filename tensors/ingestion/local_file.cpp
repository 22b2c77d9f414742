/*
 * Opens a local path as a Python file object only after fstat on its descriptor shows a regular
 * file. The descriptor is opened read-only, adding the non-blocking, binary and close-on-exec
 * flags where the os module has them. If anything fails after the descriptor exists, it is closed
 * before the error goes on.
 */
#include "tensors/ingestion/local_file.hpp"

#include "common/closing.hpp"
#include "common/host_operators.hpp"

namespace vorlan::tensors::local_file {
namespace {

// os.<flag>, or 0 on a system without it.
py::object os_flag_or_zero(const char *flag) {
    try {
        return host::import_from("os", flag);
    } catch (py::error_already_set &error) {
        // Errors other than a missing name pass on; a missing flag adds nothing to the mask.
        if (!error.matches(PyExc_ImportError)) throw;
        return py::int_(0);
    }
}

}  // namespace

py::object open_regular(const py::str &path, const char *mode, const char *encoding, const char *newline) {
    int flags = host::import_from("os", "O_RDONLY").cast<int>();
    for (const char *extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"}) {
        flags |= os_flag_or_zero(extra).cast<int>();
    }
    // O_NONBLOCK lets a FIFO with no writer open at once instead of hanging here.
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
        // This also covers a failing builtins.open, which has not yet taken the descriptor.
        release_quietly(py::module_::import("os"), "close", descriptor);
        throw;
    }
}

}  // namespace vorlan::tensors::local_file
