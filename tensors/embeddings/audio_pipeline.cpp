/*
 * Turns the bytes of a sound file into a 50-value list. The size that the decoded samples and
 * their spectrum would take is checked against the cap first. Then librosa decodes the sound and
 * takes a mel spectrogram, which is resized to 5 rows by 10 columns.
 */
#include "tensors/embeddings/pipelines.hpp"

#include "common/host_operators.hpp"
#include "tensors/embeddings/decoded_size.hpp"
#include "tensors/embeddings/limits.hpp"

namespace vorlan::tensors::embeddings {

py::object audio_pipeline(py::handle file_bytes) {
    py::object float32 = host::import_from("numpy", "float32");
    py::object resize = host::import_from("cv2", "resize");
    py::object linear = host::import_from("cv2", "INTER_LINEAR");
    py::object load = host::import_from("librosa", "load");
    py::object melspectrogram = host::import_from("librosa.feature", "melspectrogram");

    // Decoding comes only after this size check passes; when soundfile cannot read the header, the
    // measure is None and passes, so the error comes from load instead.
    refuse_decoded_over(audio_decoded_bytes(file_bytes), kDecompressedCap);
    py::object stream = host::import_from("io", "BytesIO")(file_bytes);
    // sr=None keeps the file's own sample rate, and loaded is (samples, rate).
    py::tuple loaded = load(stream, py::arg("sr") = py::none());
    py::object spectrogram = melspectrogram(py::arg("y") = loaded[0], py::arg("sr") = loaded[1]);
    // (10, 5) is 10 columns by 5 rows, whatever the bands and frames.
    py::object small =
        resize(spectrogram.attr("astype")(float32), py::make_tuple(10, 5), py::arg("interpolation") = linear);
    // The flattening goes row by row, so 5 rows of 10 columns give 50 floats.
    return small.attr("flatten")().attr("tolist")();
}

}  // namespace vorlan::tensors::embeddings
