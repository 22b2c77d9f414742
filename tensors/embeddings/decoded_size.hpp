// What decoding an attachment would hold, read from its header before any of
// its data is decoded, so that a small file declaring a large image or a long
// sound is refused instead of filling memory.
//
//   refuse_decoded_over(bytes, kDecompressedCap);   // bytes: a Python int
//
// Each measure counts the array the pipeline gets from its reader. A header
// the measure cannot make out is left to the reader, which reports it as before.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

// Raises ValueError "the decoded data is larger than the cap of N bytes" when
// `bytes` (a Python int) is past `max_bytes`.
void refuse_decoded_over(const py::object &bytes, long long max_bytes);

// Voxels times component size of the image a SimpleITK reader has read the
// header of (ReadImageInformation done).
py::object simpleitk_image_bytes(const py::object &reader);

// The float64 array get_fdata makes of a NIfTI-1 or NIfTI-2 header (the first
// bytes of the file); None when the bytes hold no header nibabel would take.
py::object nifti_image_bytes(py::handle header_bytes);

// The samples of a sound in float32 and their spectrum (librosa's 2048-point
// frames every 512 samples, complex and power), from the frame and channel
// counts of soundfile's info; None when soundfile does not take the file.
py::object audio_decoded_bytes(py::handle file_bytes);

// Rows x Columns x frames x samples per pixel x bytes per sample of a DICOM
// data set with pixel data; None when it holds none or its counts are not numbers.
py::object dicom_pixel_bytes(const py::object &dataset);

}  // namespace vorlan::tensors::embeddings
