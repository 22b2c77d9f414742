#include "tensors/embeddings/separate_data_core.hpp"

#include <cctype>

namespace vorlan::tensors::embeddings {
namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool same_letters(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    }
    return true;
}

// Calls `visit(line)` for each line (without its end) until it returns false.
template <class Visit>
void each_line(std::string_view bytes, Visit &&visit) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view line = bytes.substr(0, end);
        if (!visit(line)) return;
        if (end == std::string_view::npos) return;
        bytes.remove_prefix(end + 1);
    }
}

bool meta_names_separate_data(std::string_view bytes) {
    bool separate = false;
    each_line(bytes, [&](std::string_view line) {
        const std::size_t mark = line.find_first_of("=:");
        if (mark == std::string_view::npos) return true;
        const std::string_view key = trimmed(line.substr(0, mark));
        if (!same_letters(key, "elementdatafile")) return true;
        const std::string_view value = trimmed(line.substr(mark + 1));
        if (value != "LOCAL" && value != "Local" && value != "local") {
            separate = true;
            return false;
        }
        return key != "ElementDataFile";  // the reader's last header line
    });
    return separate;
}

bool nrrd_names_separate_data(std::string_view bytes) {
    if (!bytes.starts_with("NRRD")) return false;  // no NRRD reader takes it
    bool separate = false;
    each_line(bytes, [&](std::string_view line) {
        if (line.empty() || line == "\r") return false;  // the header ends here
        line = trimmed(line);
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
    return meta_names_separate_data(bytes) || nrrd_names_separate_data(bytes);
}

}  // namespace vorlan::tensors::embeddings
