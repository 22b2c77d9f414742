// Which pipeline a file takes, decided by its extension alone, and where the
// bytes of a path or web address come from.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

enum class MediaKind { None, Image, Medical, Audio };

// The kind of a lower-case extension with its leading point (".nii.gz" and the
// other double extensions count as one); video extensions are of no kind.
MediaKind media_kind(const std::string &extension);
bool is_video_extension(const std::string &extension);

// A path or web address: web when the parsed scheme is "http" or "https";
// `name` is the address's path component (no query, no fragment) or the path itself.
struct Source {
    bool is_web;
    py::object name;
};
Source parse_source(const py::str &path);

// os.path.splitext(name)[1].lower(), as UTF-8.
std::string split_extension(py::handle name);
// split_extension, with ".nii.gz", ".dcm.zst" and ".dicom.zst" taken whole.
std::string media_extension(py::handle name);

// "." + str(type).lower().strip().lstrip(".") of a base64 attachment's "type".
py::str type_extension_text(py::handle type);
std::string type_extension(py::handle type);

}  // namespace vorlan::tensors::embeddings
