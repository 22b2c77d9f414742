// A DICOM file may hold its data set deflated, and the DICOM reader inflates
// it whole in memory. Such a file is measured first, without keeping the
// output, so that a small file cannot expand past the decompression cap.
//
//   refuse_deflated_dicom_over(file_bytes, kDecompressedCap);   // raises past the cap
//
//   py::object data_set = deflated_data_set(file_bytes);       // the same, in steps:
//   if (!data_set.is_none()) {
//       read_header(inflated_head(data_set));                  // its first bytes only
//       decompression::check_inflated_size(data_set, kDecompressedCap);
//   }
//
// The file is walked up to its data set the way the reader walks it (preamble,
// file meta group, command group); a file the reader would reject raises the
// reader's own error here. Other transfer syntaxes cost only that walk.
#pragma once

#include "common/bounded_decompression.hpp"
#include "common/host_operators.hpp"

#include <pybind11/pybind11.h>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

// Enough of a data set for the elements before its pixel data.
inline constexpr long long kDicomHeadBytes = 4LL << 20;

// The deflated data set after the file's meta and command groups, or None
// when the data set is not deflated.
inline py::object deflated_data_set(py::handle file_bytes) {
    py::module_::import("pydicom.filereader");  // a missing reader fails here, not as a missing name
    py::object read_meta = host::import_from_or("pydicom.filereader", "_read_file_meta_info", py::none());
    py::object read_commands = host::import_from_or("pydicom.filereader", "_read_command_set_elements", py::none());
    if (read_meta.is_none() || read_commands.is_none()) return py::none();  // a reader laid out otherwise: left to it

    py::object stream = host::import_from("io", "BytesIO")(file_bytes);
    host::import_from("pydicom.filereader", "read_preamble")(stream, false);
    py::object meta = read_meta(stream);
    read_commands(stream);
    py::object syntax = meta.attr("get")("TransferSyntaxUID");
    py::object deflated = host::import_from("pydicom.uid", "DeflatedExplicitVRLittleEndian");
    if (syntax.is_none() || !syntax.equal(deflated)) return py::none();
    return stream.attr("read")();
}

// The first kDicomHeadBytes of a deflated data set, inflated.
inline py::object inflated_head(py::handle data_set) {
    return host::import_from("zlib", "decompressobj")(-15).attr("decompress")(data_set, kDicomHeadBytes);
}

inline void refuse_deflated_dicom_over(py::handle file_bytes, long long max_bytes) {
    py::object data_set = deflated_data_set(file_bytes);
    if (!data_set.is_none()) decompression::check_inflated_size(data_set, max_bytes);
}

}  // namespace vorlan::tensors::embeddings
