// __get_file_embeddings: the vector of an image, medical-image or audio file
// named by a local path or an http(s) address. The extension is decided before
// anything is read: a file no pipeline takes is never opened or downloaded.
// Local files must be regular files; downloads are capped (limits.hpp).
#include "common/args.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/embeddings/extensions.hpp"
#include "tensors/embeddings/media_source.hpp"
#include "tensors/embeddings/pipelines.hpp"

namespace vorlan::tensors {

py::object get_file_embeddings(py::object self, py::object file_path) {
    return guarded(
        self, method::kGetFileEmbeddings,
        [&]() -> py::object {
            const py::str path = args::text_strip(file_path);
            if (PyUnicode_GetLength(path.ptr()) == 0) return py::list();
            const embeddings::Source source = embeddings::parse_source(path);
            const std::string extension = embeddings::media_extension(source.name);
            const embeddings::MediaKind kind = embeddings::media_kind(extension);
            if (kind == embeddings::MediaKind::None) return py::list();

            embeddings::load_general_facilities();
            py::module_::import("requests");
            py::object file_bytes =
                source.is_web ? embeddings::download_body(path) : embeddings::read_regular_file(path);
            return embeddings::run_pipeline(self, kind, file_bytes, extension);
        },
        [] { return py::list(); });
}

}  // namespace vorlan::tensors
