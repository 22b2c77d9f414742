// What a pipeline would hold at its peak, read from the attachment's header
// before any of its data is decoded, so that a small file declaring a large
// image or a long sound is refused instead of filling memory.
//
//   refuse_decoded_over(bytes, kDecompressedCap);   // bytes: a Python int
//
// Each medical and image measure counts the file, a fixed allowance for the
// readers' own tables and buffers, what the reader holds while it decodes
// (its own buffers and the array it gives) and what the pipeline then makes
// of that array beside it: for medical images the float32 middle slice and
// its scaling. The sound measure counts the samples and their spectrum. A
// header the measure cannot make out is left to the reader, which reports it
// as before.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

// Raises ValueError "the decoded data is larger than the cap of N bytes" when
// `bytes` (a Python int) is past `max_bytes`.
void refuse_decoded_over(const py::object &bytes, long long max_bytes);

// The medical pipeline's peak for the image a SimpleITK reader has read the
// header of (ReadImageInformation done), from a file of `file_size` bytes:
// the file, the reader's image and the array copied out of it, then the
// slice work.
py::object simpleitk_peak_bytes(const py::object &reader, const py::object &file_size);

// The medical pipeline's peak for a NIfTI-1 or NIfTI-2 header (the first bytes
// of a file of `file_size` bytes): the file, the decompressed file when
// `gzipped`, the raw data nibabel reads and the float64 arrays get_fdata
// scales out of it, then the slice work; None when the bytes hold no header
// nibabel would take.
py::object nifti_peak_bytes(py::handle header_bytes, const py::object &file_size, bool gzipped);

// The image pipeline's peak for an image file: the file, and what the image
// decoder holds while it decodes it to 8-bit gray (image_peak_core.hpp); None
// when its header is not made out.
py::object image_peak_bytes(py::handle file_bytes);

// The samples of a sound in float32 and their spectrum (librosa's 2048-point
// frames every 512 samples, complex and power), from the frame and channel
// counts of soundfile's info; None when soundfile does not take the file.
py::object audio_decoded_bytes(py::handle file_bytes);

// The medical pipeline's peak for a DICOM data set read from `data_size`
// bytes, out of a file of `file_size` bytes (the same bytes unless
// `decompressed`): the file, the decompressed data, the data set (with a
// copy of the pixels when it was `deflated`), the reader's decoding buffer
// and pixel array of Rows x Columns x frames x samples per pixel x bytes per
// sample, then the slice work; None when it holds no pixel data or its counts
// are not numbers.
py::object dicom_peak_bytes(const py::object &dataset, const py::object &file_size, const py::object &data_size,
                            bool decompressed, bool deflated);

// At least the medical pipeline's peak for a DICOM file of `file_size` bytes,
// from the first bytes of what the reader reads: of the whole file when
// `whole_file`, else of a deflated data set once inflated. None unless its
// elements up to the start of the pixel data are all within `head`.
py::object dicom_head_peak_bytes(py::handle head, bool whole_file, const py::object &file_size);

}  // namespace vorlan::tensors::embeddings
