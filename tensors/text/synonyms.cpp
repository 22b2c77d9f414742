// The synonym shift: a prompt is normalized, every word or phrase found in the
// synonym table is rewritten as the canonical form of its group (the group's
// last entry), repeated tokens are dropped and the result is lower-cased.
//
// Table entries are stored as the reversed base64 text of their UTF-8 bytes.
// A table that cannot change (a tuple of tuples of str, each entry well formed)
// is decoded once per process and kept with a reference to it: a call given
// the same table object walks the decoded entries. Any other table is decoded
// entry by entry at every call, as it is walked. Within a call the walk keeps the working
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
#include "common/host_operators.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/base/names.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorlan::tensors {
namespace {

// Reverses the entry, decodes the base64 (characters outside the alphabet are
// skipped; bad padding fails) and the UTF-8 bytes: the host's own rules.
py::object host_decoding(const py::handle &coding) {
    py::object slice = host::steal(PySlice_New(Py_None, Py_None, py::int_(-1).ptr()));
    py::object reversed = py::reinterpret_borrow<py::object>(coding)[slice];
    return host::import_from("base64", "b64decode")(reversed).attr("decode")("utf-8");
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
    return host::steal<py::str>(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors));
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

// A table decoded once: every entry as it is matched, in table order, with
// the group whose canonical form replaces it.
struct DecodedTable {
    struct Entry {
        std::string variant;  // prepared()
        bool phrase;          // matched as a substring, else piece by piece
        size_t group;
    };
    py::object table;                  // the table object it was decoded from, held
    std::vector<std::string> canonical;  // decoded() of each group's last entry
    std::vector<Entry> entries;
    // Where each single-word variant stands in `entries`, and where the
    // phrases stand, in ascending order.
    std::unordered_map<std::string, std::vector<size_t>> word_entries;
    std::vector<size_t> phrase_entries;
};

// The bytes decoded() gives for an entry that cannot fail (a well-formed str
// of valid UTF-8); nothing for any other entry.
std::optional<std::string> fixed_decoding(const py::handle &coding) {
    std::optional<std::string> bytes = decoded_bytes(coding);
    if (!bytes || ascii(*bytes)) return bytes;
    PyObject *text = PyUnicode_DecodeUTF8(bytes->data(), static_cast<Py_ssize_t>(bytes->size()), "strict");
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    Py_DECREF(text);
    return bytes;
}

// The table decoded, when it is a tuple of tuples of well-formed str entries
// (none of which can change); null for any other table. Builds only from
// str's own methods: no code of the host runs.
std::shared_ptr<const DecodedTable> decode_table(const py::object &table) {
    if (!PyTuple_CheckExact(table.ptr())) return nullptr;
    auto decoded_table = std::make_shared<DecodedTable>();
    decoded_table->table = table;
    const Py_ssize_t groups = PyTuple_GET_SIZE(table.ptr());
    for (Py_ssize_t g = 0; g < groups; ++g) {
        PyObject *group = PyTuple_GET_ITEM(table.ptr(), g);
        if (!PyTuple_CheckExact(group)) return nullptr;
        const Py_ssize_t size = PyTuple_GET_SIZE(group);
        std::string canonical;
        for (Py_ssize_t e = 0; e < size; ++e) {
            std::optional<std::string> bytes = fixed_decoding(PyTuple_GET_ITEM(group, e));
            if (!bytes) return nullptr;
            if (e == size - 1) canonical = *bytes;
            std::string variant = prepared(std::move(*bytes));
            const bool phrase = variant != " " && variant.find(' ') != std::string::npos;
            const size_t position = decoded_table->entries.size();
            if (phrase) {
                decoded_table->phrase_entries.push_back(position);
            } else {
                decoded_table->word_entries[variant].push_back(position);
            }
            decoded_table->entries.push_back({std::move(variant), phrase, static_cast<size_t>(g)});
        }
        decoded_table->canonical.push_back(std::move(canonical));
    }
    return decoded_table;
}

// The decoded table of the table last walked, or null. Read and replaced
// under the GIL only, with no host code running in between; a call keeps its
// own reference while it walks. Made on first use and never destroyed (the
// interpreter may be gone when statics are).
std::shared_ptr<const DecodedTable> &last_decoded_table() {
    static auto *slot = new std::shared_ptr<const DecodedTable>();
    return *slot;
}

// The decoded form of `table`, made at the first call that walks it; null
// when the table has no fixed decoding.
std::shared_ptr<const DecodedTable> decoded_table_of(const py::object &table) {
    std::shared_ptr<const DecodedTable> &last = last_decoded_table();
    if (last && last->table.is(table)) return last;
    std::shared_ptr<const DecodedTable> made = decode_table(table);
    if (made) last = made;
    return made;
}

// The working text and its pieces split at single spaces (empty pieces kept).
class Working {
public:
    explicit Working(std::string text) { assign(std::move(text)); }

    const std::string &text() const { return text_; }
    const std::unordered_set<std::string_view> &distinct_pieces() const { return distinct_; }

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

// The walk of every entry in table order, going straight from one entry that
// changes the text to the next: a word entry changes it only when its variant
// is one of the pieces, a phrase only when it occurs, and the pieces and text
// stay as they are until an entry changes them.
void walk_decoded(const DecodedTable &table, Working &walk) {
    const size_t count = table.entries.size();
    size_t from = 0;
    while (from < count) {
        size_t next = count;
        for (std::string_view piece : walk.distinct_pieces()) {
            auto found = table.word_entries.find(std::string(piece));
            if (found == table.word_entries.end()) continue;
            auto at = std::lower_bound(found->second.begin(), found->second.end(), from);
            if (at != found->second.end() && *at < next) next = *at;
        }
        for (auto at = std::lower_bound(table.phrase_entries.begin(), table.phrase_entries.end(), from);
             at != table.phrase_entries.end() && *at < next; ++at) {
            if (walk.text().find(table.entries[*at].variant) != std::string::npos) {
                next = *at;
                break;
            }
        }
        if (next == count) return;
        const DecodedTable::Entry &entry = table.entries[next];
        auto canonical = [&] { return table.canonical[entry.group]; };
        if (entry.phrase) {
            walk.replace_phrase(entry.variant, canonical);
        } else {
            walk.replace_pieces(entry.variant, canonical);
        }
        from = next + 1;
    }
}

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

// For ASCII text, remove_duplicate_tokens(text).lower().strip() made here:
// in ASCII the host's white space is tab to carriage return, the separators
// 0x1c-0x1f and space (Py_UNICODE_ISSPACE), and lower() changes only A-Z; the
// joined tokens have no white space at either end. Nothing for other text.
std::optional<std::string> ascii_tokens_once(const std::string &text) {
    if (!ascii(text)) return std::nullopt;
    auto space = [](char c) { return Py_UNICODE_ISSPACE(static_cast<unsigned char>(c)); };
    std::unordered_set<std::string_view> seen;
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && space(text[at])) ++at;
        const size_t start = at;
        while (at < text.size() && !space(text[at])) ++at;
        if (at == start) break;
        const std::string_view token(text.data() + start, at - start);
        if (!seen.insert(token).second) continue;
        if (!kept.empty()) kept.push_back(' ');
        kept.append(token);
    }
    for (char &c : kept) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return kept;
}

}  // namespace

py::object k_v_shift(py::object self, py::object query) {
    py::object working = query;  // what the fallback returns, as far as the steps got
    std::optional<Working> walk;  // the working text during the walk of the table
    return guarded(
        self, method::kKVShift,
        [&]() -> py::object {
            working = args::text_strip(query);
            working = host::call_private(self, kClass, method::kNormalizeText, py::arg("text") = working);
            const py::object table = Private(self, kClass).get(attribute::kConstants);
            walk.emplace(args::utf8(args::text(working)));
            if (std::shared_ptr<const DecodedTable> fixed = decoded_table_of(table)) {
                walk_decoded(*fixed, *walk);
            } else {
                // Groups and entries are walked through their iterators, which
                // hold every item while the walk uses it.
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
            }
            working = from_utf8(walk->text(), "surrogatepass");
            if (std::optional<std::string> plain = ascii_tokens_once(walk->text())) {
                walk.reset();
                return py::str(*plain);
            }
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
