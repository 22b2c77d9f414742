// The normalization chain of prompts: prepositions removed, punctuation and
// symbols stripped from the edges, lower case, accents removed, separator
// punctuation dropped and long words cut; and the collapsing of space runs.
// Character classes, case mapping, decomposition and regular expressions are
// the interpreter's own, so that training and answering agree with it exactly.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <string>
#include <string_view>

namespace vorlan::tensors {
namespace {

// One language per line: Portuguese, English, Spanish.
constexpr const char *kPrepositions = R"(
                a ao aos à às ante após até com contra de do da dos das desde em no na nos nas entre para pra pro por pelo pela pelos pelas perante sem sob sobre trás
                the an about above across after against along among around at before behind below beneath beside between beyond by despite during except for from in inside into near of off on onto out outside over past since through throughout to toward under until up with within without
                ante bajo cabe con contra de desde durante en entre hacia hasta mediante para por según sin sobre tras
                )";

constexpr int kIgnoreCase = 2;
constexpr std::u32string_view kSeparators = U",;.!¡?¿:_";
constexpr Py_ssize_t kLongWord = 8;
constexpr Py_ssize_t kCut = 3;

struct PyMemFree {
    void operator()(Py_UCS4 *data) const { PyMem_Free(data); }
};
using CodePoints = std::unique_ptr<Py_UCS4, PyMemFree>;

CodePoints code_points(const py::str &text) {
    Py_UCS4 *data = PyUnicode_AsUCS4Copy(text.ptr());
    if (!data) throw py::error_already_set();
    return CodePoints(data);
}

py::str from_code_points(const std::u32string &text) {
    return host::steal<py::str>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
}

py::str character(Py_UCS4 code) {
    return host::steal<py::str>(PyUnicode_FromOrdinal(static_cast<int>(code)));
}

py::str strip(const py::object &text) { return text.attr("strip")(); }

// The regular expression's own view of a word character (\w of a str pattern).
bool word_character(Py_UCS4 code) { return code == '_' || Py_UNICODE_ISALNUM(code); }

// Every alternative of the pattern is a plain word between two \b, so a match
// is always a whole run of word characters equal to a preposition, compared
// case-insensitively. Runs of ASCII letters are compared here (ASCII case
// folding is all the expression does for them); any other run of a
// preposition's length is asked of the expression itself, so that its case
// folding of other characters (the long s, the dotless i, ...) holds.
class Prepositions {
public:
    Prepositions() {
        const py::list words = py::str(kPrepositions).attr("split")();
        for (py::handle word : words) {
            const std::string text = args::utf8(word);
            longest_ = std::max<Py_ssize_t>(longest_, PyUnicode_GetLength(word.ptr()));
            bool ascii = true;
            for (unsigned char c : text) ascii = ascii && c < 0x80;
            if (ascii) ascii_.insert(text);
        }
        whole_word_ = host::import_from("re", "compile")(py::str("(?:") + py::str("|").attr("join")(words) + py::str(")"),
                                                         kIgnoreCase)
                          .attr("fullmatch");
    }

    bool is_preposition(const Py_UCS4 *run, Py_ssize_t size) const {
        if (size > longest_) return false;
        std::string lowered;
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (run[i] >= 0x80) return other_run(run, size);
            const char c = static_cast<char>(run[i]);
            lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        return ascii_.count(lowered) > 0;
    }

private:
    bool other_run(const Py_UCS4 *run, Py_ssize_t size) const {
        return !whole_word_(host::steal<py::str>(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, run, size))).is_none();
    }

    std::unordered_set<std::string> ascii_;
    Py_ssize_t longest_ = 0;
    py::object whole_word_;
};

// Built when the module is executed (make_preposition_table) and never
// destroyed: its making runs Python code (re.compile), in which a signal
// handler or a finalizer may ask a model; made on first use, that call would
// wait for its own thread. Read and written under the GIL only.
const Prepositions *g_prepositions = nullptr;

const Prepositions &prepositions() {
    if (!g_prepositions) throw std::logic_error("the preposition table is used before its module was executed");
    return *g_prepositions;
}

}  // namespace

void make_preposition_table() {
    if (!g_prepositions) g_prepositions = new Prepositions();
}

namespace {

// re.sub(r"\b(?:a|ao|...)\b" over the 101 words, "", text, flags=2), then re.sub("\s+", " ", ...).strip().
py::object remove_prepositions(const py::object &text) {
    const py::str value = args::text(text);
    const Py_ssize_t length = PyUnicode_GetLength(value.ptr());
    CodePoints chars = code_points(value);
    const Py_UCS4 *data = chars.get();
    const Prepositions &table = prepositions();
    // Kept characters, whitespace runs collapsed to one space.
    std::u32string kept;
    kept.reserve(static_cast<size_t>(length));
    bool pending_space = false;
    auto keep = [&](Py_UCS4 code) {
        if (Py_UNICODE_ISSPACE(code)) {
            pending_space = true;
            return;
        }
        if (pending_space) kept.push_back(U' ');
        pending_space = false;
        kept.push_back(static_cast<char32_t>(code));
    };
    Py_ssize_t position = 0;
    while (position < length) {
        if (!word_character(data[position])) {
            keep(data[position++]);
            continue;
        }
        Py_ssize_t end = position;
        while (end < length && word_character(data[end])) ++end;
        if (!table.is_preposition(data + position, end - position)) {
            for (Py_ssize_t i = position; i < end; ++i) keep(data[i]);
        }
        position = end;
    }
    // A leading space (collapsed from leading whitespace) goes with the strip.
    std::u32string_view result(kept);
    if (!result.empty() && result.front() == U' ') result.remove_prefix(1);
    return from_code_points(std::u32string(result));
}

// text[index], by its code point; an index outside the text raises the host's
// IndexError.
Py_UCS4 code_point_at(const py::str &text, Py_ssize_t index) {
    const Py_UCS4 code = PyUnicode_ReadChar(text.ptr(), index);
    if (code == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return code;
}

// category(text[index])[0] in "PS", for the category's one-letter first part:
// a category that gives an empty text raises the host's IndexError.
bool punctuation_or_symbol(const py::object &category, const py::str &text, Py_ssize_t index) {
    const py::str name = category(character(code_point_at(text, index)));
    const Py_UCS4 first = code_point_at(name, 0);
    return first == 'P' || first == 'S';
}

py::object unicodedata(const char *name) { return host::import_from("unicodedata", name); }

py::str without_combining_marks(const py::str &text) {
    if (PyUnicode_IS_ASCII(text.ptr())) return text;  // every ASCII character has combining class 0
    py::object combining = unicodedata("combining");
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    CodePoints chars = code_points(text);
    std::u32string kept;
    kept.reserve(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 code = chars.get()[i];
        // Every ASCII character has combining class 0.
        if (code >= 0x80 && args::truth(combining(character(code)))) continue;
        kept.push_back(static_cast<char32_t>(code));
    }
    return from_code_points(kept);
}

// Cuts at separator punctuation (dropped) and whitespace (kept in place); a
// piece longer than 8 characters loses its last 3.
py::str cut_words(const py::str &text) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    CodePoints chars = code_points(text);
    const Py_UCS4 *data = chars.get();
    std::u32string result;
    result.reserve(static_cast<size_t>(length));
    auto append_piece = [&](Py_ssize_t from, Py_ssize_t to) {
        Py_ssize_t size = to - from;
        if (size > kLongWord) size -= kCut;
        result.append(reinterpret_cast<const char32_t *>(data + from), static_cast<size_t>(size));
    };
    Py_ssize_t start = 0;
    for (Py_ssize_t position = 0; position < length; ++position) {
        const Py_UCS4 code = data[position];
        const bool space = Py_UNICODE_ISSPACE(code);
        if (!space && kSeparators.find(static_cast<char32_t>(code)) == std::u32string_view::npos) continue;
        if (start < position) append_piece(start, position);
        if (space) result.push_back(static_cast<char32_t>(code));
        start = position + 1;
    }
    if (start < length) append_piece(start, length);
    return strip(from_code_points(result));
}

// re.sub(" {2,}", " ", text): runs of the space character only.
py::str collapse_spaces(const py::str &text) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    const py::str pair = host::steal<py::str>(PyUnicode_FromString("  "));
    const Py_ssize_t first = PyUnicode_Find(text.ptr(), pair.ptr(), 0, length, 1);
    if (first == -2) throw py::error_already_set();
    if (first < 0) return text;
    CodePoints chars = code_points(text);
    const Py_UCS4 *data = chars.get();
    std::u32string result;
    result.reserve(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (data[i] == ' ' && i > 0 && data[i - 1] == ' ') continue;  // a later space of a run
        result.push_back(static_cast<char32_t>(data[i]));
    }
    return from_code_points(result);
}

}  // namespace

py::object remove_special_characters(py::object self, py::object text) {
    return guarded(
        self, method::kRemoveSpecialCharacters,
        [&]() -> py::object {
            const py::str value = args::text_strip(text);
            py::object category = unicodedata("category");
            Py_ssize_t start = 0;
            Py_ssize_t end = PyUnicode_GetLength(value.ptr());
            while (start < end && punctuation_or_symbol(category, value, start)) ++start;
            while (end > start && punctuation_or_symbol(category, value, end - 1)) --end;
            return strip(host::steal(PyUnicode_Substring(value.ptr(), start, end)));
        },
        [&]() -> py::object { return args::text_strip(text); });
}

py::object normalize_text(py::object self, py::object text) {
    py::object working = text;  // what the fallback returns, as far as the steps got
    return guarded(
        self, method::kNormalizeText,
        [&]() -> py::object {
            working = args::text_strip(text);
            working = remove_prepositions(working);
            working = host::call_private(self, kClass, method::kRemoveSpecialCharacters, py::arg("text") = working);
            working = strip(working.attr("lower")());
            working = unicodedata("normalize")("NFD", working);
            working = without_combining_marks(working);
            working = cut_words(working);
            return working;
        },
        [&]() -> py::object { return args::text_lower_strip(working); });
}

py::object normalize_spaces(py::object self, py::object text) {
    return guarded(
        self, method::kNormalizeSpaces,
        [&]() -> py::object {
            return collapse_spaces(args::text_strip(text));
        },
        [&]() -> py::object { return args::text_strip(text); });
}

}  // namespace vorlan::tensors
