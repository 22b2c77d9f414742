// The three media vector pipelines: the bytes of one file in, 50 numbers out.
// They keep no state and catch nothing: a decoder or reader that fails raises
// to the calling method, whose error report handles it. The empty list comes
// back quietly only when the image does not decode, or when a medical file
// holds no pixels or no two-dimensional slice.
#pragma once

#include "tensors/embeddings/extensions.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

// Image decoding in grayscale, then the image vector steps: 50 standardized integers.
py::object image_pipeline(py::handle self, py::handle file_bytes);

// The image vector steps on an 8-bit grayscale 2-D array: the column means of
// the whole (resized to 50 by 50) and of its centre crop (resized likewise),
// averaged, rounded half to even and passed through the instance's
// __standardize_numbers.
py::object image_vector(py::handle self, py::handle gray_image);

// 50 floats from the middle slice of a DICOM, NIfTI or SimpleITK-read image.
py::object medical_pipeline(py::handle file_bytes, const std::string &extension);

// 50 floats: the mel spectrogram at the file's own sample rate, resized to 5 rows of 10.
py::object audio_pipeline(py::handle file_bytes);

// Runs the pipeline of `kind` (not MediaKind::None).
py::object run_pipeline(py::handle self, MediaKind kind, py::handle file_bytes, const std::string &extension);

// Imports what the file and base64 methods need on every call, so that a
// missing library fails every call alike: numpy, OpenCV, io and librosa.
void load_general_facilities();

}  // namespace vorlan::tensors::embeddings
