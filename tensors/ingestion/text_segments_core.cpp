#include "tensors/ingestion/text_segments_core.hpp"

#include <algorithm>

namespace vorlan::tensors::segments {
namespace {

// Length in bytes of the white-space character that starts at `at`, or 0.
std::size_t space_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - at;
    const unsigned char first = byte(at);
    if ((first >= 0x09 && first <= 0x0D) || (first >= 0x1C && first <= 0x20)) return 1;
    if (first == 0xC2 && left >= 2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
    if (left < 3) return 0;
    const unsigned second = byte(at + 1), third = byte(at + 2);
    if (first == 0xE1) return second == 0x9A && third == 0x80 ? 3 : 0;  // U+1680
    if (first == 0xE3) return second == 0x80 && third == 0x80 ? 3 : 0;  // U+3000
    if (first == 0xE2 && second == 0x80) {                               // U+2000-U+202F
        return (third <= 0x8A || third == 0xA8 || third == 0xA9 || third == 0xAF) ? 3 : 0;
    }
    if (first == 0xE2 && second == 0x81 && third == 0x9F) return 3;  // U+205F
    return 0;
}

// Start of the UTF-8 character that ends just before `end`.
std::size_t char_start_before(std::string_view text, std::size_t end) {
    std::size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace

std::string_view strip(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = space_at(text, begin);
        if (!length) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = char_start_before(text, end);
        if (space_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_bullet(std::string_view stripped) {
    return stripped.starts_with("-") || stripped.starts_with("* ");
}

std::size_t FenceCounter::update(const std::string &text) {
    for (std::size_t at = text.find("```", next_); at != std::string::npos; at = text.find("```", next_)) {
        ++count_;
        next_ = at + 3;
    }
    // Every start before the last two bytes was tried; a fence may still
    // begin there once the text grows.
    if (text.size() >= 2) next_ = std::max(next_, text.size() - 2);
    return count_;
}

}  // namespace vorlan::tensors::segments
