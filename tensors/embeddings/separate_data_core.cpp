#include "tensors/embeddings/separate_data_core.hpp"

#include <cctype>

namespace vorlan::tensors::embeddings {
namespace {

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool line_end(char c) { return c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// What a C string holding `text` shows: everything before the first NUL.
std::string_view before_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

bool same_letters(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    }
    return true;
}

// Calls `visit(line)` for each line (without its end) until it returns false.
// A line ends at "\n", "\r\n" or a lone "\r", as the NRRD reader takes them.
template <class Visit>
void each_line(std::string_view bytes, Visit &&visit) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find_first_of("\r\n");
        const std::string_view line = bytes.substr(0, end);
        if (!visit(line)) return;
        if (end == std::string_view::npos) return;
        const bool pair = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
        bytes.remove_prefix(end + (pair ? 2 : 1));
    }
}

// The MetaImage reader takes a key as the characters after any white space
// (line ends included) up to "=", ":" or a line end, seen as a C string
// (up to a NUL) with trailing blanks dropped; a key's value runs from past the
// next "=" or ":" to the line's end. Values are taken to end at a line feed,
// and again at any line end, so that either reading of a header is covered.
bool meta_names_separate_data(std::string_view bytes, std::string_view value_ends) {
    std::size_t at = 0;
    const std::size_t size = bytes.size();
    while (at < size) {
        while (at < size && space(bytes[at])) ++at;
        const std::size_t key_start = at;
        while (at < size && bytes[at] != '=' && bytes[at] != ':' && !line_end(bytes[at])) ++at;
        if (at >= size) return false;
        const std::string_view key = trimmed(before_nul(bytes.substr(key_start, at - key_start)));
        if (!same_letters(key, "elementdatafile")) {
            if (bytes[at] == '=' || bytes[at] == ':') {
                const std::size_t feed = bytes.find_first_of(value_ends, at);
                if (feed == std::string_view::npos) return false;
                at = feed + 1;
            }
            continue;
        }
        const std::size_t mark = bytes.find_first_of("=:", at);
        if (mark == std::string_view::npos) return false;
        const std::size_t feed = bytes.find_first_of(value_ends, mark);
        const std::string_view value =
            trimmed(before_nul(bytes.substr(mark + 1, feed == std::string_view::npos ? feed : feed - mark - 1)));
        if (value != "LOCAL" && value != "Local" && value != "local") return true;
        if (key == "ElementDataFile") return false;  // the reader's last header line
        if (feed == std::string_view::npos) return false;
        at = feed + 1;
    }
    return false;
}

// The NRRD reader's header runs to the first empty line; each line is seen as
// a C string, and a field is named by the text before its ": " in any case.
bool nrrd_names_separate_data(std::string_view bytes) {
    if (!bytes.starts_with("NRRD")) return false;  // no NRRD reader takes it
    bool separate = false;
    each_line(bytes, [&](std::string_view line) {
        if (line.empty()) return false;  // the header ends here
        line = trimmed(before_nul(line));
        const std::size_t mark = line.find(':');
        if (mark == std::string_view::npos || line.substr(mark + 1).starts_with("=")) return true;
        const std::string_view field = trimmed(line.substr(0, mark));
        if (same_letters(field, "data file") || same_letters(field, "datafile")) {
            separate = true;
            return false;
        }
        return true;
    });
    return separate;
}

}  // namespace

bool names_separate_data(std::string_view bytes) {
    return meta_names_separate_data(bytes, "\n") || meta_names_separate_data(bytes, "\r\n") || nrrd_names_separate_data(bytes);
}

}  // namespace vorlan::tensors::embeddings
