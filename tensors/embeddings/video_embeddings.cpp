// The video methods: the 50 integers of a video's middle frame, from a path or
// web address (__get_video_file_embeddings) or from base64 text
// (__get_video_base64_embeddings). The capture is always given a closed file
// by name; temporary video files are removed before the frame is looked at
// and on every failure. A source that cannot be opened, a video without
// frames and a failed read give [] without a message.
#include "common/args.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/embeddings/base64_attachment.hpp"
#include "tensors/embeddings/extensions.hpp"
#include "tensors/embeddings/media_source.hpp"
#include "tensors/embeddings/pipelines.hpp"
#include "tensors/embeddings/temporary_file.hpp"

#include <optional>

namespace vorlan::tensors {
namespace {

// The middle frame of the video at `path`, or nothing when the capture does
// not open, holds no frames or cannot read the frame. Only one frame is decoded.
std::optional<py::object> middle_frame(const py::str &path) {
    py::object capture = host::import_from("cv2", "VideoCapture")(path);
    if (!py::bool_(capture.attr("isOpened")())) return std::nullopt;
    // Released however the read ends.
    return releasing_quietly(capture, "release", [&]() -> std::optional<py::object> {
        const py::object frame_count =
            host::to_int(capture.attr("get")(host::import_from("cv2", "CAP_PROP_FRAME_COUNT")));
        if (!py::bool_(frame_count > py::int_(0))) return std::nullopt;
        capture.attr("set")(host::import_from("cv2", "CAP_PROP_POS_FRAMES"),
                            host::steal(PyNumber_FloorDivide(frame_count.ptr(), py::int_(2).ptr())));
        py::tuple result = capture.attr("read")();
        if (!args::truth(result[0]) || result[1].is_none()) return std::nullopt;
        return py::object(result[1]);
    });
}

py::object frame_vector(py::handle self, const py::object &frame) {
    py::object gray = host::import_from("cv2", "cvtColor")(frame, host::import_from("cv2", "COLOR_BGR2GRAY"));
    return embeddings::image_vector(self, gray);
}

}  // namespace

py::object get_video_file_embeddings(py::object self, py::object file_path) {
    return guarded(
        self, method::kGetVideoFileEmbeddings,
        [&]() -> py::object {
            const py::str path = args::text_strip(file_path);
            if (PyUnicode_GetLength(path.ptr()) == 0) return py::list();
            for (const char *name : {"urllib.parse", "os.path", "requests", "numpy", "tempfile", "cv2"}) {
                py::module_::import(name);
            }
            const embeddings::Source source = embeddings::parse_source(path);
            const std::string extension = embeddings::split_extension(source.name);
            if (!embeddings::is_video_extension(extension)) return py::list();

            std::optional<py::object> frame;
            if (source.is_web) {
                py::object body = embeddings::download_body(path);
                frame = embeddings::with_temporary_file(
                    extension, body, [&](const py::str &name) { return middle_frame(name); });
            } else {
                // Only a regular file reaches the capture: no devices, pipes or stream addresses.
                if (!embeddings::is_regular_file(path)) return py::list();
                frame = middle_frame(path);
            }
            if (!frame) return py::list();
            return frame_vector(self, *frame);
        },
        [] { return py::list(); });
}

py::object get_video_base64_embeddings(py::object self, py::object base64_dictionary) {
    return guarded(
        self, method::kGetVideoBase64Embeddings,
        [&]() -> py::object {
            if (!args::truth(base64_dictionary)) return py::list();
            const py::dict attachment = embeddings::attachment_copy(base64_dictionary);
            py::object decode = host::import_from("base64", "b64decode");
            for (const char *name : {"cv2", "numpy", "tempfile"}) py::module_::import(name);
            if (attachment.empty()) return py::list();

            const py::str text = embeddings::base64_text(attachment);
            const std::string extension =
                args::utf8(embeddings::type_extension_text(attachment.attr("get")("type", "")).attr("strip")());
            if (PyUnicode_GetLength(text.ptr()) == 0 || extension == ".") return py::list();
            if (!embeddings::is_video_extension(extension)) return py::list();

            py::object file_bytes = decode(text);
            const std::optional<py::object> frame = embeddings::with_temporary_file(
                extension, file_bytes, [&](const py::str &name) { return middle_frame(name); });
            if (!frame) return py::list();
            return frame_vector(self, *frame);
        },
        [] { return py::list(); });
}

}  // namespace vorlan::tensors
