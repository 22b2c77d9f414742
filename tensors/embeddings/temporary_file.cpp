#include "tensors/embeddings/temporary_file.hpp"

#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "common/quiet_call.hpp"

namespace vorlan::tensors::embeddings {

TemporaryFile::TemporaryFile(const std::string &suffix, py::handle data) {
    py::object file =
        host::import_from("tempfile", "NamedTemporaryFile")(py::arg("suffix") = suffix, py::arg("delete") = false);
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
    // os.remove(name), looked up now; whatever it raises is dropped and an
    // error the interpreter already held is put back as it was.
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    try {
        host::import_from("os", "remove")(name_);
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

}  // namespace vorlan::tensors::embeddings
