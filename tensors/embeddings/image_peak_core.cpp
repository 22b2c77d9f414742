/*
 * Estimates, from a file's header alone, how many bytes the decoder holds at its peak while it
 * decodes to 8-bit grayscale. gray_decoding_peak picks a format by its leading signature and hands
 * the whole buffer to one per-format reader. Each reader reads its sizes through Bytes, which
 * gives nullopt rather than reading past the end, so a short header yields nullopt instead of a
 * number. All arithmetic goes through times and plus, which saturate rather than wrap, so a forged
 * huge size still compares above any cap.
 */
#include "tensors/embeddings/image_peak_core.hpp"

#include <algorithm>
#include <limits>

namespace vorlan::tensors::embeddings {
namespace {

using Size = std::uint64_t;
constexpr Size kMost = std::numeric_limits<Size>::max();

// Saturating multiply: when a*b would pass kMost the result is kMost, so times(2, kMost / 2 + 1)
// gives kMost, not a small wrapped value; b == 0 is tested first so the division never divides by
// zero.
Size times(Size a, Size b) { return (b != 0 && a > kMost / b) ? kMost : a * b; }
// Tests overflow without forming a + b; kMost - b cannot underflow because b is at most kMost.
Size plus(Size a, Size b) { return a > kMost - b ? kMost : a + b; }
// Ceiling division: up_to(17, 8) is 2 + 1 = 3. The step must be nonzero; callers pass 8 times a
// factor of at least 1, or 8.
Size up_to(Size value, Size step) { return value / step + (value % step != 0); }

// Unsigned numbers of the file at an offset, in either byte order; nullopt
// past its end.
class Bytes {
public:
    Bytes(std::string_view data, bool little) : data_(data), little_(little) {}

    // The offset is rejected before the subtraction, so size - at cannot wrap. Bytes are shifted
    // in most significant first; little-endian reads index from at + width - 1 downwards, so 0x34
    // 0x12 reads as 0x1234.
    std::optional<Size> number(Size at, int width) const {
        if (at > data_.size() || data_.size() - at < static_cast<Size>(width)) return std::nullopt;
        Size value = 0;
        for (int i = 0; i < width; ++i) {
            const Size byte = static_cast<unsigned char>(data_[at + (little_ ? width - 1 - i : i)]);
            value = (value << 8) | byte;
        }
        return value;
    }

private:
    std::string_view data_;
    bool little_;
};

bool starts(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// The gray image and the copy the decoder hands out.
Size gray_pair(Size width, Size height) { return times(2, times(width, height)); }

std::optional<Size> png_peak(std::string_view data) {
    const Bytes bytes(data, false);
    const auto width = bytes.number(16, 4), height = bytes.number(20, 4);
    // The size reads come first in the condition, so substr(12, 4) runs only on data at least 24
    // bytes long.
    if (!width || !height || data.substr(12, 4) != "IHDR") return std::nullopt;
    return gray_pair(*width, *height);
}

// GIF logical screen sizes, little-endian at 6 and 8; the 9 is one code-stream byte plus two
// four-byte canvases. A 100 by 100 GIF gives 20000 + 90000 = 110000 bytes.
std::optional<Size> gif_peak(std::string_view data) {
    const Bytes bytes(data, true);
    const auto width = bytes.number(6, 2), height = bytes.number(8, 2);
    if (!width || !height) return std::nullopt;
    // the code stream (a byte a pixel) and two canvases of four channels
    return plus(gray_pair(*width, *height), times(9, times(*width, *height)));
}

// A header size of 12 marks the core header with 16-bit sizes at 18 and 20; any other size takes
// 32-bit sizes at 18 and 22.
std::optional<Size> bmp_peak(std::string_view data) {
    const Bytes bytes(data, true);
    const auto header = bytes.number(14, 4);
    if (!header) return std::nullopt;
    std::optional<Size> width, height;
    if (*header == 12) {
        width = bytes.number(18, 2);
        height = bytes.number(20, 2);
    } else {
        width = bytes.number(18, 4);
        height = bytes.number(22, 4);
        // signed: a negative height stores the rows top down
        if (width && *width >= (Size{1} << 31)) width = (Size{1} << 32) - *width;
        if (height && *height >= (Size{1} << 31)) height = (Size{1} << 32) - *height;
    }
    if (!width || !height) return std::nullopt;
    return gray_pair(*width, *height);
}

// The RIFF form type at 8 must be WEBP; the first chunk's tag at 12 chooses how the sizes are
// stored, and any other tag leaves them unset and gives nullopt.
std::optional<Size> webp_peak(std::string_view data) {
    const Bytes bytes(data, true);
    if (data.substr(8, 4) != "WEBP") return std::nullopt;
    std::optional<Size> width, height;
    // Four-byte pixels beside the gray pair: the decoded image, and for a
    // lossless one its working pixels; an extended file (animation, alpha,
    // either coding) counts a canvas more.
    Size four_byte_copies = 0;
    const std::string_view chunk = data.substr(12, 4);
    if (chunk == "VP8 ") {
        const auto w = bytes.number(26, 2), h = bytes.number(28, 2);
        // Only the low 14 bits of each 16-bit field are the size; the top two bits are masked off.
        if (w && h) width = *w & 0x3fff, height = *h & 0x3fff;
        four_byte_copies = 1;
    } else if (chunk == "VP8L") {
        const auto packed = bytes.number(21, 4);
        // Width - 1 and height - 1 are packed in 14 bits each: packed 0xC063 gives width 0x63 + 1
        // = 100 and height 3 + 1 = 4.
        if (packed) width = (*packed & 0x3fff) + 1, height = ((*packed >> 14) & 0x3fff) + 1;
        four_byte_copies = 2;
    } else if (chunk == "VP8X") {
        const auto w = bytes.number(24, 3), h = bytes.number(27, 3);
        // The canvas sizes are stored minus one as 24-bit little-endian numbers.
        if (w && h) width = *w + 1, height = *h + 1;
        four_byte_copies = 3;
    }
    if (!width || !height) return std::nullopt;
    // A 100 by 100 lossless image: 20000 + 4 * 2 * 10000 = 100000 bytes.
    return plus(gray_pair(*width, *height), times(4 * four_byte_copies, times(*width, *height)));
}

bool is_start_of_frame(unsigned char marker) {
    // C4, C8 and CC sit in the start-of-frame range but are other segments.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

std::optional<Size> jpeg_peak(std::string_view data) {
    const Bytes bytes(data, false);
    Size at = 2;
    std::optional<Size> width, height, precision;
    bool progressive = false;
    Size components = 0, blocks_per_mcu = 0, horizontal_most = 1, vertical_most = 1;
    std::optional<Size> scan_components;
    // The markers up to the first scan, as the decoder reads them.
    while (!scan_components) {
        if (at >= data.size() || static_cast<unsigned char>(data[at]) != 0xff) break;
        while (at < data.size() && static_cast<unsigned char>(data[at]) == 0xff) ++at;
        if (at >= data.size()) break;
        const auto marker = static_cast<unsigned char>(data[at++]);
        // Standalone markers (SOI, TEM, RST0 to RST7) carry no length and are passed over.
        if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
        if (marker == 0xd9) break;
        const auto length = bytes.number(at, 2);
        // The length counts its own two bytes; below 2 the walk would not advance.
        if (!length || *length < 2) break;
        // Only the first frame header is used; later ones are skipped by their length.
        if (is_start_of_frame(marker) && !width) {
            precision = bytes.number(at + 2, 1);
            height = bytes.number(at + 3, 2);
            width = bytes.number(at + 5, 2);
            const auto count = bytes.number(at + 7, 1);
            if (!precision || !height || !width || !count) return std::nullopt;
            progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
            components = *count;
            for (Size c = 0; c < components; ++c) {
                const auto factors = bytes.number(at + 9 + 3 * c, 1);
                if (!factors) return std::nullopt;
                // High nibble horizontal, low nibble vertical, zero taken as 1. Luma 0x22 and two
                // chroma 0x11 give 4 + 1 + 1 = 6 blocks per MCU, both maxima 2.
                const Size h = std::max<Size>(*factors >> 4, 1), v = std::max<Size>(*factors & 15, 1);
                horizontal_most = std::max(horizontal_most, h);
                vertical_most = std::max(vertical_most, v);
                blocks_per_mcu += h * v;
            }
        } else if (marker == 0xda) {
            scan_components = bytes.number(at + 2, 1);
            // A scan header whose count byte lies past the end still ends the walk, as 0
            // components, which then counts the coefficients.
            if (!scan_components) scan_components = 0;
        }
        at += *length;
    }
    // precision is read together with width, so it is set whenever width is.
    if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
    const Size pixels = times(*width, *height);
    Size peak = times(*precision > 8 ? 4 : 2, pixels);
    // Every component's coefficients are kept whole when the image comes in
    // more than one scan, or when its first scan cannot be told.
    if (progressive || !scan_components || *scan_components < components) {
        // A 1024 by 768 image with maxima 2 and 6 blocks: 64 by 48 = 3072 MCUs, times 6 blocks
        // times 128 bytes gives 2359296 more bytes.
        const Size mcus = times(up_to(*width, 8 * horizontal_most), up_to(*height, 8 * vertical_most));
        peak = plus(peak, times(times(mcus, blocks_per_mcu), 64 * 2));
    }
    return peak;
}

// BigTIFF keeps the first directory offset in 8 bytes at 8, and has 8-byte counts and 20-byte
// entries; classic TIFF has 4, 2 and 12, with its offset at 4.
std::optional<Size> tiff_peak(std::string_view data, bool little, bool big) {
    const Bytes bytes(data, little);
    const int offset_width = big ? 8 : 4;
    const int count_width = big ? 8 : 2;
    const Size entry_size = big ? 20 : 12;
    const auto first = bytes.number(big ? 8 : 4, offset_width);
    if (!first) return std::nullopt;
    const auto entries = bytes.number(*first, count_width);
    if (!entries) return std::nullopt;
    std::optional<Size> width, height, tile_width, tile_height;
    Size bits = 1, samples = 1, rows_per_strip = kMost;
    // Only entries inside the file are read: the count may claim more.
    for (Size i = 0; i < *entries; ++i) {
        const Size entry = *first + count_width + i * entry_size;
        const auto tag = bytes.number(entry, 2), type = bytes.number(entry + 2, 2);
        const auto count = bytes.number(entry + 4, offset_width);
        if (!tag || !type || !count) break;
        // Types 1, 3, 4 and 16 are BYTE, SHORT, LONG and LONG8; other types are skipped.
        const int width_of_type = *type == 3 ? 2 : *type == 4 ? 4 : *type == 16 ? 8 : *type == 1 ? 1 : 0;
        if (width_of_type == 0 || *count == 0) continue;
        Size value_at = entry + 4 + offset_width;
        // Values that fit the entry's value field are inline, otherwise that field is an offset:
        // in classic TIFF three SHORTs exceed 4 / 2 = 2, so they are read elsewhere. Only the
        // first value is used.
        if (*count > static_cast<Size>(offset_width / width_of_type)) {
            const auto elsewhere = bytes.number(value_at, offset_width);
            if (!elsewhere) continue;
            value_at = *elsewhere;
        }
        const auto value = bytes.number(value_at, width_of_type);
        if (!value) continue;
        switch (*tag) {
        // Tags 256 to 258 are width, length and bits per sample; 277 samples per pixel; 278 rows
        // per strip; 322 and 323 tile width and length.
        case 256: width = value; break;
        case 257: height = value; break;
        case 258: bits = *value; break;
        case 277: samples = *value; break;
        case 278: rows_per_strip = *value; break;
        case 322: tile_width = value; break;
        case 323: tile_height = value; break;
        default: break;
        }
    }
    if (!width || !height) return std::nullopt;
    // Without rows per strip the whole image is one strip; tiles, when both sizes are given,
    // replace strips; a zero height falls back to the image height.
    Size piece_width = *width, piece_height = std::min(rows_per_strip, *height);
    if (tile_width && tile_height) piece_width = *tile_width, piece_height = *tile_height;
    if (piece_height == 0) piece_height = *height;
    const Size piece = times(piece_width, piece_height);
    // the strip or tile as decoded, and again in four channels
    const Size decoded = times(piece, times(samples, std::max<Size>(up_to(bits, 8), 1)));
    return plus(gray_pair(*width, *height), plus(decoded, times(4, piece)));
}

}  // namespace

std::optional<std::uint64_t> gray_decoding_peak(std::string_view data) {
    if (starts(data, "\x89PNG\r\n\x1a\n")) return png_peak(data);
    if (starts(data, "\xff\xd8")) return jpeg_peak(data);
    if (starts(data, "GIF87a") || starts(data, "GIF89a")) return gif_peak(data);
    if (starts(data, "BM")) return bmp_peak(data);
    if (starts(data, "RIFF")) return webp_peak(data);
    // II and MM give the byte order; 42 marks classic TIFF and 43 BigTIFF.
    if (starts(data, std::string_view("II*\0", 4))) return tiff_peak(data, true, false);
    if (starts(data, std::string_view("MM\0*", 4))) return tiff_peak(data, false, false);
    if (starts(data, std::string_view("II+\0", 4))) return tiff_peak(data, true, true);
    if (starts(data, std::string_view("MM\0+", 4))) return tiff_peak(data, false, true);
    return std::nullopt;
}

}  // namespace vorlan::tensors::embeddings
