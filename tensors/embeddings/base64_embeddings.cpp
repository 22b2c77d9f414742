// __get_base64_embeddings: the vector of an image, medical-image or audio file
// carried as base64 text with its type. The text is decoded before the type is
// looked up, so broken base64 is reported whatever the type.
#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/embeddings/base64_attachment.hpp"
#include "tensors/embeddings/extensions.hpp"
#include "tensors/embeddings/pipelines.hpp"

namespace vorlan::tensors {

py::object get_base64_embeddings(py::object self, py::object base64_dictionary) {
    return guarded(
        self, method::kGetBase64Embeddings,
        [&]() -> py::object {
            if (!args::truth(base64_dictionary)) return py::list();
            const py::dict attachment = embeddings::attachment_copy(base64_dictionary);
            py::object decode = host::import_from("base64", "b64decode");
            embeddings::load_general_facilities();
            if (attachment.empty()) return py::list();

            const py::str text = embeddings::base64_text(attachment);
            const std::string extension = embeddings::type_extension(attachment.attr("get")("type", ""));
            if (PyUnicode_GetLength(text.ptr()) == 0 || extension == ".") return py::list();
            py::object file_bytes = decode(text);
            const embeddings::MediaKind kind = embeddings::media_kind(extension);
            if (kind == embeddings::MediaKind::None) return py::list();
            return embeddings::run_pipeline(self, kind, file_bytes, extension);
        },
        [] { return py::list(); });
}

}  // namespace vorlan::tensors
