/*
 * Turns a file's bytes, or an already decoded gray image, into a 50-number vector. image_pipeline
 * refuses a file whose header declares a decoding peak over the cap, decodes it to grayscale and
 * passes it to image_vector. That resizes to 50 by 50, averages the columns of the whole and of a
 * central crop scaled back up, rounds the mean of the two and hands it to the standardizing method
 * on self.
 */
#include "tensors/embeddings/pipelines.hpp"

#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/embeddings/decoded_size.hpp"
#include "tensors/embeddings/limits.hpp"

#include <cmath>

namespace vorlan::tensors::embeddings {
namespace {

constexpr int kSide = 50;
// Rows and columns 12 to 36 of the 50 by 50 image.
constexpr int kCropStart = 12;
constexpr int kCropStop = 37;

py::object column_means(const py::object &image) {
    py::object mean = host::import_from("numpy", "mean");
    return mean(image.attr("astype")(host::import_from("numpy", "float32")), py::arg("axis") = 0);
}

}  // namespace

py::object image_pipeline(py::handle self, py::handle file_bytes) {
    py::object frombuffer = host::import_from("numpy", "frombuffer");
    py::object imdecode = host::import_from("cv2", "imdecode");
    // The check comes before imdecode, so an oversized image is refused without being decoded.
    refuse_decoded_over(image_peak_bytes(file_bytes), kDecompressedCap);
    py::object buffer = frombuffer(file_bytes, host::import_from("numpy", "uint8"));
    py::object image = imdecode(buffer, host::import_from("cv2", "IMREAD_GRAYSCALE"));
    // imdecode returns None for bytes it cannot decode, which yields an empty list.
    if (image.is_none()) return py::list();
    return image_vector(self, image);
}

py::object image_vector(py::handle self, py::handle gray_image) {
    py::object resize = host::import_from("cv2", "resize");
    py::object linear = host::import_from("cv2", "INTER_LINEAR");
    const py::tuple size = py::make_tuple(kSide, kSide);

    // The crop is cut from the 8-bit image, not from its float copy.
    py::object resized = resize(gray_image, size, py::arg("interpolation") = linear);
    py::object full_means = column_means(resized);
    // slice(12, 37) keeps 25 rows and 25 columns around the centre.
    py::object crop = resized[py::make_tuple(py::slice(kCropStart, kCropStop, 1), py::slice(kCropStart, kCropStop, 1))];
    py::object crop_means = column_means(resize(crop, size, py::arg("interpolation") = linear));
    // The two 50-element column means are averaged element by element.
    py::list means = ((full_means + crop_means) / py::int_(2)).attr("tolist")();

    // nearbyint in the default rounding mode is the host's round(): halves go to the even integer.
    py::list numeric_list;
    for (py::handle mean : means) {
        const double value = py::cast<double>(mean);
        numeric_list.append(py::int_(static_cast<long long>(std::nearbyint(value))));
    }
    return host::call_private(self, kClass, method::kStandardizeNumbers, py::arg("numeric_list") = numeric_list);
}

}  // namespace vorlan::tensors::embeddings
