#include "tensors/embeddings/media_source.hpp"

#include "common/capped_download.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "tensors/embeddings/limits.hpp"
#include "tensors/embeddings/optional_name.hpp"

namespace vorlan::tensors::embeddings {
namespace {

bool regular_mode(const py::object &status) {
    return py::bool_(host::import_from("stat", "S_ISREG")(status.attr("st_mode")));
}

}  // namespace

py::object read_regular_file(const py::str &path) {
    int flags = host::import_from("os", "O_RDONLY").cast<int>();
    for (const char *extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"}) {
        flags |= import_from_or("os", extra, py::int_(0)).cast<int>();  // 0 on a system without it
    }
    py::object descriptor = host::import_from("os", "open")(path, flags);
    // From here on the descriptor is closed on every way out: by the file
    // object once it owns it, by hand before that.
    py::object file;
    try {
        if (!regular_mode(host::import_from("os", "fstat")(descriptor))) {
            PyErr_Format(PyExc_OSError, "not a regular file: '%U'", path.ptr());
            throw py::error_already_set();
        }
        file = host::import_from("builtins", "open")(descriptor, "rb");
        py::object data = file.attr("read")();
        file.attr("close")();
        return data;
    } catch (...) {
        if (file) {
            release_quietly(file, "close");
        } else {
            release_quietly(py::module_::import("os"), "close", descriptor);
        }
        throw;
    }
}

bool is_regular_file(const py::str &path) {
    py::object stat = host::import_from("os", "stat");
    py::object status;
    try {
        status = stat(path);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
    return regular_mode(status);
}

py::object download_body(const py::str &address) { return download::capped_get(address, kDownloadLimits); }

}  // namespace vorlan::tensors::embeddings
