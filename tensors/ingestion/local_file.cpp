#include "tensors/ingestion/local_file.hpp"

#include "common/closing.hpp"

namespace vorlan::tensors::local_file {

py::object open_regular(const py::str &path, const char *mode, const char *encoding, const char *newline) {
    py::module_ os = py::module_::import("os");
    int flags = os.attr("O_RDONLY").cast<int>();
    for (const char *extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"}) {
        flags |= py::getattr(os, extra, py::int_(0)).cast<int>();
    }
    py::object descriptor = os.attr("open")(path, flags);
    try {
        py::object status = os.attr("fstat")(descriptor);
        if (!py::module_::import("stat").attr("S_ISREG")(status.attr("st_mode")).cast<bool>()) {
            PyErr_Format(PyExc_OSError, "not a regular file: '%U'", path.ptr());
            throw py::error_already_set();
        }
        py::dict options;
        if (encoding) options["encoding"] = encoding;
        if (newline) options["newline"] = newline;
        return py::module_::import("builtins").attr("open")(descriptor, mode, **options);
    } catch (...) {
        release_quietly(os, "close", descriptor);
        throw;
    }
}

}  // namespace vorlan::tensors::local_file
