/*
 * Sorts files by their lower-cased extension, with its leading dot, into the embedding pipelines'
 * kinds, and flags video. Helpers derive that extension from a file name, a URL or an attachment's
 * type text. A name ending in a two-part medical suffix keeps that whole suffix, so .nii.gz does
 * not fall back to .gz.
 */
#include "tensors/embeddings/extensions.hpp"

#include "common/args.hpp"
#include "common/host_operators.hpp"

#include <array>
#include <string_view>

namespace vorlan::tensors::embeddings {
namespace {

constexpr std::array<std::string_view, 7> kImageExtensions{".jpg", ".jpeg", ".png", ".bmp",
                                                           ".gif", ".tiff", ".webp"};
constexpr std::array<std::string_view, 9> kMedicalExtensions{".dcm", ".dicom", ".dcm.zst", ".dicom.zst", ".nii",
                                                             ".nii.gz", ".nrrd", ".mha", ".mhd"};
constexpr std::array<std::string_view, 7> kAudioExtensions{".wav", ".mp3", ".flac", ".ogg",
                                                           ".m4a", ".aac", ".wma"};
constexpr std::array<std::string_view, 12> kVideoExtensions{".mp4", ".avi", ".mov", ".mkv",  ".webm", ".flv",
                                                            ".wmv", ".mpeg", ".mpg", ".m4v", ".3gp", ".ogv"};
// Tested in this order on the lower-cased name.
constexpr std::array<std::string_view, 3> kDoubleExtensions{".nii.gz", ".dcm.zst", ".dicom.zst"};

template <std::size_t N>
bool member(const std::array<std::string_view, N> &set, const std::string &extension) {
    for (std::string_view item : set) {
        if (item == extension) return true;
    }
    return false;
}

}  // namespace

// No extension is in two lists; one in none of them, video included, gives None.
MediaKind media_kind(const std::string &extension) {
    if (member(kImageExtensions, extension)) return MediaKind::Image;
    if (member(kMedicalExtensions, extension)) return MediaKind::Medical;
    if (member(kAudioExtensions, extension)) return MediaKind::Audio;
    return MediaKind::None;
}

bool is_video_extension(const std::string &extension) { return member(kVideoExtensions, extension); }

// Only http and https count as web, and for those only the URL's path is kept, without host or
// query.
Source parse_source(const py::str &path) {
    py::object parsed = host::import_from("urllib.parse", "urlparse")(path);
    const std::string scheme = args::utf8(parsed.attr("scheme"));
    const bool is_web = scheme == "http" || scheme == "https";
    return {is_web, is_web ? py::object(parsed.attr("path")) : py::object(path)};
}

std::string split_extension(py::handle name) {
    py::object parts = host::import_from("os.path", "splitext")(name);
    return args::utf8(parts[py::int_(1)].attr("lower")());
}

std::string media_extension(py::handle name) {
    const std::string lowered = args::utf8(py::str(name).attr("lower")());
    for (std::string_view suffix : kDoubleExtensions) {
        // For example, 'Scan.NII.GZ' lowers to 'scan.nii.gz' and returns '.nii.gz', while
        // 'scan.gz' falls through to splitext and gives '.gz'.
        if (lowered.size() >= suffix.size() && lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return std::string(suffix);
        }
    }
    return split_extension(name);
}

py::str type_extension_text(py::handle type) {
    // For example, ' .PNG ' gives '.png', and an empty type gives '.', which the caller reads as
    // no type.
    return py::str(".") + args::text_lower_strip(type).attr("lstrip")(".");
}

std::string type_extension(py::handle type) { return args::utf8(type_extension_text(type)); }

}  // namespace vorlan::tensors::embeddings
