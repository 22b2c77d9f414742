// Plain C++ helpers of the text segment stream, over UTF-8 text (no Python).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlan::tensors::segments {

// The text without the host's white space at either end (the set that
// str.strip() removes: ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F, and
// the Unicode spaces and line and paragraph separators). `text` is valid UTF-8.
std::string_view strip(std::string_view text);

// A bullet line: its stripped text begins with "-", or with "* ".
bool is_bullet(std::string_view stripped);

// Counts the non-overlapping "```" of a text that only grows at its end, as a
// scan from the left over the whole text would count them, without rescanning.
class FenceCounter {
public:
    // Counts the fences of `text`, which extends the text seen so far.
    std::size_t update(const std::string &text);
    void reset() { count_ = 0, next_ = 0; }

private:
    std::size_t count_ = 0;
    std::size_t next_ = 0;  // the scan resumes here: before it no fence can begin any more
};

}  // namespace vorlan::tensors::segments
