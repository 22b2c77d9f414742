#include "tensors/embeddings/media_source.hpp"

#include "common/capped_download.hpp"
#include "common/closing.hpp"
#include "tensors/embeddings/limits.hpp"

namespace vorlan::tensors::embeddings {
namespace {

bool regular_mode(const py::object &status) {
    return py::bool_(py::module_::import("stat").attr("S_ISREG")(status.attr("st_mode")));
}

}  // namespace

py::object read_regular_file(const py::str &path) {
    py::module_ os = py::module_::import("os");
    int flags = os.attr("O_RDONLY").cast<int>();
    for (const char *extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"}) {
        flags |= py::getattr(os, extra, py::int_(0)).cast<int>();
    }
    py::object descriptor = os.attr("open")(path, flags);
    // From here on the descriptor is closed on every way out: by the file
    // object once it owns it, by hand before that.
    py::object file;
    try {
        if (!regular_mode(os.attr("fstat")(descriptor))) {
            PyErr_Format(PyExc_OSError, "not a regular file: '%U'", path.ptr());
            throw py::error_already_set();
        }
        file = py::module_::import("builtins").attr("open")(descriptor, "rb");
        py::object data = file.attr("read")();
        file.attr("close")();
        return data;
    } catch (...) {
        if (file) {
            release_quietly(file, "close");
        } else {
            release_quietly(os, "close", descriptor);
        }
        throw;
    }
}

bool is_regular_file(const py::str &path) {
    py::module_ os = py::module_::import("os");
    PyObject *status = PyObject_CallMethod(os.ptr(), "stat", "O", path.ptr());
    if (!status) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return regular_mode(py::reinterpret_steal<py::object>(status));
}

py::object download_body(const py::str &address) { return download::capped_get(address, kDownloadLimits); }

}  // namespace vorlan::tensors::embeddings
