// Decompression with a cap on the output, so that a small archive cannot
// expand without bound in memory.
//
//   py::bytearray data = decompression::gunzip(blob, 2LL << 30);
//   py::bytearray data = decompression::unzstd(blob, 2LL << 30);
//   decompression::check_inflated_size(deflated, 2LL << 30);   // raises past the cap
//
// Output past the cap raises ValueError; nothing larger than the cap, plus one
// step of output, is ever held. The libraries (gzip, zstandard) are looked up
// at call time.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan {
namespace py = pybind11;

namespace decompression {

// The cap on what a small input may make the kit hold once decoded: decompressed
// data, the array a media reader decodes, a tensor read from a model file.
inline constexpr long long kDecodedCap = 2LL << 30;

// Every member of a gzip stream, as gzip.decompress gives it (a damaged or
// truncated stream raises as it does there).
py::bytearray gunzip(py::handle data, long long max_bytes);

// The first Zstandard frame of `data`, whether or not its header declares the
// content size; a frame that ends early raises ValueError.
py::bytearray unzstd(py::handle data, long long max_bytes);

// Raises ValueError when the raw deflate stream at the start of `data` (no
// zlib or gzip header) expands past `max_bytes`. The output is counted and
// dropped, so only one step of output is held at a time; a damaged stream
// raises zlib's error, as it would in its reader.
void check_inflated_size(py::handle data, long long max_bytes);

// Raises ValueError "the <what> is larger than the cap of <max_bytes> bytes",
// the one wording of every refusal by size.
[[noreturn]] void refuse_over_cap(const char *what, long long max_bytes);

}  // namespace decompression
}  // namespace vorlan
