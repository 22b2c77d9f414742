// The synonym shift: a prompt is normalized, every word or phrase found in the
// synonym table is rewritten as the canonical form of its group (the group's
// last entry), repeated tokens are dropped and the result is lower-cased.
//
// Table entries are stored as the reversed base64 text of their UTF-8 bytes.
// Nothing is cached between calls. Within a call the walk keeps the working
// text as UTF-8 beside its pieces split at single spaces, so that a single-word
// entry that equals no piece costs one comparison per piece and changes
// nothing (splitting at single spaces and joining again gives the same text),
// and a phrase that does not occur costs one search. Well-formed entries are
// decoded here; any other entry goes through the host's base64 module, so its
// failure (or its lenient decoding) is the host's own. The UTF-8 of texts is
// written with "surrogatepass", one to one with the host's strings, so equality
// and substring search of the bytes are those of the strings.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorlan::tensors {
namespace {

// Reverses the entry, decodes the base64 (characters outside the alphabet are
// skipped; bad padding fails) and the UTF-8 bytes: the host's own rules.
py::object host_decoding(const py::handle &coding) {
    PyObject *backwards = PySlice_New(Py_None, Py_None, py::int_(-1).ptr());
    if (!backwards) throw py::error_already_set();
    py::object slice = py::reinterpret_steal<py::object>(backwards);
    py::object reversed = py::reinterpret_borrow<py::object>(coding)[slice];
    return py::module_::import("base64").attr("b64decode")(reversed).attr("decode")("utf-8");
}

constexpr std::array<signed char, 128> alphabet_values() {
    std::array<signed char, 128> values{};
    for (auto &value : values) value = -1;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return values;
}
constexpr std::array<signed char, 128> kValues = alphabet_values();

// The bytes of a well-formed stored entry (a str of whole groups of four
// alphabet characters, one or two padding signs only at its front), or nothing
// for any other entry. For such entries the host's decoding gives these bytes.
std::optional<std::string> decoded_bytes(const py::handle &coding) {
    PyObject *entry = coding.ptr();
    if (!PyUnicode_CheckExact(entry) || !PyUnicode_IS_ASCII(entry)) return std::nullopt;
    const auto *stored = static_cast<const unsigned char *>(PyUnicode_DATA(entry));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(entry);
    if (length % 4 != 0) return std::nullopt;
    Py_ssize_t padding = 0;
    while (padding < length && padding < 3 && stored[padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(length / 4 * 3));
    unsigned long bits = 0;
    int count = 0;
    // Read backwards: the entry is the base64 text reversed.
    for (Py_ssize_t i = length - 1; i >= padding; --i) {
        const int value = kValues[stored[i]];
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned long>(value);
        if (++count == 4) {
            bytes.push_back(static_cast<char>((bits >> 16) & 0xff));
            bytes.push_back(static_cast<char>((bits >> 8) & 0xff));
            bytes.push_back(static_cast<char>(bits & 0xff));
            bits = 0;
            count = 0;
        }
    }
    if (padding == 2) bytes.push_back(static_cast<char>((bits >> 4) & 0xff));  // count is 2
    if (padding == 1) {                                                          // count is 3
        bytes.push_back(static_cast<char>((bits >> 10) & 0xff));
        bytes.push_back(static_cast<char>((bits >> 2) & 0xff));
    }
    return bytes;
}

bool ascii(std::string_view bytes) {
    for (unsigned char c : bytes) {
        if (c >= 0x80) return false;
    }
    return true;
}

py::str from_utf8(std::string_view bytes, const char *errors) {
    PyObject *text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// A decoded entry as UTF-8: the host's text of it, without change.
std::string decoded(const py::handle &coding) {
    if (std::optional<std::string> bytes = decoded_bytes(coding)) {
        if (!ascii(*bytes)) from_utf8(*bytes, "strict");  // raises as bytes.decode("utf-8") does
        return std::move(*bytes);
    }
    return args::utf8(host_decoding(coding));
}

// The variant as it is matched: unless it is exactly one space, lower-cased
// and stripped with the host's own rules (done here for ASCII, where they are
// plain).
std::string prepared(std::string variant) {
    if (variant == " ") return variant;
    if (!ascii(variant)) return args::utf8(from_utf8(variant, "strict").attr("lower")().attr("strip")());
    for (char &c : variant) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto space = [](char c) { return Py_UNICODE_ISSPACE(static_cast<unsigned char>(c)); };
    size_t start = 0, end = variant.size();
    while (start < end && space(variant[start])) ++start;
    while (end > start && space(variant[end - 1])) --end;
    return variant.substr(start, end - start);
}

// The working text and its pieces split at single spaces (empty pieces kept).
class Working {
public:
    explicit Working(std::string text) { assign(std::move(text)); }

    const std::string &text() const { return text_; }

    // Every piece equal to `variant` becomes `canonical()`; true when one did.
    template <class Canonical>
    bool replace_pieces(const std::string &variant, Canonical &&canonical) {
        if (!distinct_.count(variant)) return false;
        const std::string replacement = canonical();
        std::string joined;
        for (size_t i = 0; i < pieces_.size(); ++i) {
            if (i) joined.push_back(' ');
            joined += pieces_[i] == variant ? replacement : pieces_[i];
        }
        assign(std::move(joined));
        return true;
    }

    // Every occurrence of `phrase` (left to right, no overlaps) becomes
    // `canonical()`, then the text is stripped; true when it occurred.
    template <class Canonical>
    bool replace_phrase(const std::string &phrase, Canonical &&canonical) {
        size_t at = text_.find(phrase);
        if (at == std::string::npos) return false;
        const std::string replacement = canonical();
        std::string replaced;
        size_t from = 0;
        while (at != std::string::npos) {
            replaced.append(text_, from, at - from);
            replaced += replacement;
            from = at + phrase.size();
            at = phrase.empty() ? std::string::npos : text_.find(phrase, from);
        }
        replaced.append(text_, from, std::string::npos);
        assign(args::utf8(from_utf8(replaced, "surrogatepass").attr("strip")()));
        return true;
    }

private:
    void assign(std::string text) {
        text_ = std::move(text);
        pieces_.clear();
        size_t start = 0;
        for (size_t at = text_.find(' '); at != std::string::npos; at = text_.find(' ', start)) {
            pieces_.emplace_back(text_, start, at - start);
            start = at + 1;
        }
        pieces_.emplace_back(text_, start, std::string::npos);
        distinct_.clear();
        for (const std::string &piece : pieces_) distinct_.insert(piece);
    }

    std::string text_;
    std::vector<std::string> pieces_;
    std::unordered_set<std::string_view> distinct_;  // views of pieces_
};

// Tokens split at runs of whitespace; each kept at its first occurrence only
// (exact, case-sensitive equality).
py::object remove_duplicate_tokens(const py::object &text) {
    py::set seen;
    py::list kept;
    for (py::handle token : text.attr("split")()) {
        const int found = PySet_Contains(seen.ptr(), token.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) continue;
        seen.add(token);
        kept.append(token);
    }
    return py::str(" ").attr("join")(kept);
}

}  // namespace

py::object k_v_shift(py::object self, py::object query) {
    py::object working = query;  // what the fallback returns, as far as the steps got
    std::optional<Working> walk;  // the working text during the walk of the table
    return guarded(
        self, "__k_v_shift",
        [&]() -> py::object {
            working = args::text_strip(query);
            working = self.attr(mangle(kClass, "__normalize_text").c_str())(py::arg("text") = working);
            const py::object table = Private(self, kClass).get("__constants");
            walk.emplace(args::utf8(args::text(working)));
            // Groups and entries are walked through their iterators, which hold
            // every item while the walk uses it.
            for (py::handle group : py::iter(table)) {
                auto canonical = [&] {
                    return decoded(py::reinterpret_borrow<py::object>(group)[py::int_(-1)]);
                };
                for (py::handle entry : py::iter(group)) {
                    const std::string variant = prepared(decoded(entry));
                    if (variant != " " && variant.find(' ') != std::string::npos) {
                        walk->replace_phrase(variant, canonical);  // a phrase: as a plain substring
                    } else {
                        walk->replace_pieces(variant, canonical);  // a single word: piece by piece
                    }
                }
            }
            working = from_utf8(walk->text(), "surrogatepass");
            walk.reset();
            working = remove_duplicate_tokens(working);
            return working.attr("lower")().attr("strip")();
        },
        [&]() -> py::object {
            if (walk) working = from_utf8(walk->text(), "surrogatepass");
            return args::text_lower_strip(working);
        });
}

}  // namespace vorlan::tensors
