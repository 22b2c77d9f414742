#include "tensors/embeddings/pipelines.hpp"

#include "tensors/embeddings/decoded_size.hpp"
#include "tensors/embeddings/limits.hpp"

namespace vorlan::tensors::embeddings {

py::object audio_pipeline(py::handle file_bytes) {
    py::module_ np = py::module_::import("numpy");
    py::module_ cv2 = py::module_::import("cv2");
    py::object load = py::module_::import("librosa").attr("load");
    py::object melspectrogram = py::module_::import("librosa.feature").attr("melspectrogram");

    refuse_decoded_over(audio_decoded_bytes(file_bytes), kDecompressedCap);
    py::object stream = py::module_::import("io").attr("BytesIO")(file_bytes);
    py::tuple loaded = load(stream, py::arg("sr") = py::none());
    py::object spectrogram = melspectrogram(py::arg("y") = loaded[0], py::arg("sr") = loaded[1]);
    // (10, 5) is 10 columns by 5 rows, whatever the bands and frames.
    py::object small = cv2.attr("resize")(spectrogram.attr("astype")(np.attr("float32")), py::make_tuple(10, 5),
                                          py::arg("interpolation") = cv2.attr("INTER_LINEAR"));
    return small.attr("flatten")().attr("tolist")();
}

}  // namespace vorlan::tensors::embeddings
