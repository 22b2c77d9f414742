/*
 * Gives an attachment's bytes: read_regular_file reads a whole local file and closes it through
 * closing, download_body fetches within the shared limits, and is_regular_file tests a path
 * without opening it.
 */
#include "tensors/embeddings/media_source.hpp"

#include "common/capped_download.hpp"
#include "common/closing.hpp"
#include "common/files.hpp"
#include "common/host_operators.hpp"
#include "tensors/embeddings/limits.hpp"

namespace vorlan::tensors::embeddings {
namespace {

bool regular_mode(const py::object &status) {
    return py::bool_(host::import_from("stat", "S_ISREG")(status.attr("st_mode")));
}

}  // namespace

py::object read_regular_file(const py::str &path) {
    py::object file = files::open_regular(path, "rb");
    return closing(file, [&] { return file.attr("read")(); });
}

bool is_regular_file(const py::str &path) {
    py::object stat = host::import_from("os", "stat");
    py::object status;
    try {
        status = stat(path);
    } catch (py::error_already_set &error) {
        // An ordinary failure of os.stat, such as a missing path, means not a regular file;
        // exceptions outside Exception, such as KeyboardInterrupt, propagate.
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
    return regular_mode(status);
}

py::object download_body(const py::str &address) { return download::capped_get(address, kDownloadLimits); }

}  // namespace vorlan::tensors::embeddings
