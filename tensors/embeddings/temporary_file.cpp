/*
 * Creates a temporary file that outlives its closing (delete=False), writes and closes it so a
 * reader can open it by name, and returns that name.
 */
#include "tensors/embeddings/temporary_file.hpp"

#include "common/args.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"

namespace vorlan::tensors::embeddings {

py::str write_temporary_file(const std::string &suffix, py::handle data) {
    py::object file =
        host::import_from("tempfile", "NamedTemporaryFile")(py::arg("suffix") = suffix, py::arg("delete") = false);
    // The name is read before writing, so the clean-up can remove the file whichever step fails; a
    // failed write or close removes it and raises again.
    const py::str name = args::text(file.attr("name"));
    try {
        file.attr("write")(data);
        file.attr("close")();
    } catch (...) {
        release_quietly(file, "close");
        release_quietly(py::module_::import("os"), "remove", name);
        throw;
    }
    return name;
}

}  // namespace vorlan::tensors::embeddings
