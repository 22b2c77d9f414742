#include "tensors/embeddings/temporary_file.hpp"

#include "common/args.hpp"
#include "common/quiet_call.hpp"

namespace vorlan::tensors::embeddings {

TemporaryFile::TemporaryFile(const std::string &suffix, py::handle data) {
    py::object file = py::module_::import("tempfile")
                          .attr("NamedTemporaryFile")(py::arg("suffix") = suffix, py::arg("delete") = false);
    name_ = args::text(file.attr("name"));
    present_ = true;
    try {
        file.attr("write")(data);
        file.attr("close")();
    } catch (...) {
        quiet_call(file, "close");
        remove();
        throw;
    }
}

TemporaryFile::~TemporaryFile() { remove(); }

void TemporaryFile::remove() noexcept {
    if (!present_) return;
    present_ = false;
    try {
        quiet_call(py::module_::import("os"), "remove", name_);
    } catch (...) {
    }
}

}  // namespace vorlan::tensors::embeddings
