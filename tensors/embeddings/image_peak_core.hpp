// What the image decoder holds at most while it decodes a file to 8-bit
// grayscale, read from the file's header alone.
//
//   std::optional<std::uint64_t> bytes = gray_decoding_peak(file);   // nullopt: header not made out
//
// Counted for every format: the gray image and the copy the decoder hands
// out, two bytes a pixel. Beside them, by format: a progressive or
// multi-scan JPEG keeps every component's coefficients (two bytes each); a
// GIF keeps its code stream and two four-channel canvases; a WebP image is
// decoded to four channels first; a TIFF strip or tile is read whole and
// turned into four channels. Sizes saturate at the largest std::uint64_t.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlan::tensors::embeddings {

// PNG, JPEG, GIF, BMP, WebP and TIFF (classic and big), by their signatures;
// nullopt for anything else, and for a header cut short or without sizes
// (the decoder then reports or declines it itself).
std::optional<std::uint64_t> gray_decoding_peak(std::string_view file);

}  // namespace vorlan::tensors::embeddings
