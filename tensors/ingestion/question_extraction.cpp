// A block of text with question marks becomes question records: the text is
// cut into question, answer, question, answer ..., every answer ending at the
// last sentence mark before the next question; a path or web address found
// for a pair is attached to its record and removed from its texts.
#include "tensors/ingestion/question_extraction.hpp"

#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "tensors/ingestion/text_ops.hpp"

#include <vector>

namespace vorlan::tensors {
namespace {
using namespace text_ops;

struct Patterns {
    py::object question_break, path, trailing_junk;
};

Patterns compile() {
    py::object compile = host::import_from("re", "compile");
    return {compile(R"(\?(?!\s*\n))"), compile(kPathPattern), compile(R"([^\w/]*)")};
}

bool ascii_between(Py_UCS4 c, char low, char high) { return c >= Py_UCS4(low) && c <= Py_UCS4(high); }

// The trim of a found path: the final run of characters that are neither word
// characters nor "/" goes; without such a run, one capital A-Z at the very end
// that follows a small a-z goes. This is what substituting
// "(?<=[a-z])[A-Z]$|[^\w/]++$" by "" leaves, found in one pass over the end of
// the path: that pattern, tried at every position, takes time quadratic in a
// long run of such characters.
py::str trim_path(const Patterns &patterns, const py::str &path) {
    const Py_ssize_t size = length(path);
    // the run at the end, read from the reversed text with the same \w
    const py::str reversed = path[py::slice(py::none(), py::none(), py::int_(-1))];
    const Py_ssize_t run = length(patterns.trailing_junk.attr("match")(reversed).attr("group")(0));
    if (run > 0) return slice(path, 0, size - run);
    if (size >= 2 && ascii_between(char_at(path, size - 1), 'A', 'Z') &&
        ascii_between(char_at(path, size - 2), 'a', 'z')) {
        return slice(path, 0, size - 1);
    }
    return path;
}

// The path or web address in the text without its trailing junk, or "".
py::str get_path(const Patterns &patterns, const py::handle &text) {
    if (contains(text, "```")) return py::str("");
    py::object match = patterns.path.attr("search")(text);
    if (match.is_none()) return py::str("");
    return trim_path(patterns, match.attr("group")(0));
}

// question, answer, question, answer ...: one pair per question mark.
std::vector<py::str> split(const py::handle &string) {
    const py::str text = args::text_strip(string);
    std::vector<py::str> result;
    std::vector<Py_ssize_t> question_marks;
    for (Py_ssize_t at = find(text, "?", 0); at >= 0; at = find(text, "?", at + 1)) question_marks.push_back(at);
    const Py_ssize_t size = length(text);
    Py_ssize_t search_start = 0;
    for (std::size_t k = 0; k < question_marks.size(); ++k) {
        const Py_ssize_t q = question_marks[k];
        py::str question = strip(slice(text, search_start, q + 1));
        if (starts_with(question, "**")) question = remove_first(question, "**");
        result.push_back(question);
        const Py_ssize_t answer_start = q + 1;
        const Py_ssize_t next_question = k + 1 < question_marks.size() ? question_marks[k + 1] : size;
        Py_ssize_t answer_end = next_question;
        for (const char *separator : {".", ";", "!", "\n"}) {
            const Py_ssize_t position = rfind(text, separator, answer_start, next_question);
            if (position >= 0) {
                answer_end = position + 1;
                break;
            }
        }
        py::str answer = answer_end > answer_start ? strip(slice(text, answer_start, answer_end)) : py::str("");
        if ((contains(answer, "- ") || contains(answer, "* ")) && !contains(answer, "\n- ") &&
            !contains(answer, "\n* ")) {
            answer = answer.attr("replace")("- **", "\n- **").attr("replace")("* **", "\n* **");
            answer = strip(answer);
        }
        if (starts_with(answer, "**")) answer = remove_first(answer, "**");
        result.push_back(answer);
        search_start = answer_end;
    }
    return result;
}

}  // namespace

py::list get_questions_and_answers(const py::handle &string, Py_ssize_t string_limit) {
    const Patterns patterns = compile();
    py::list inputs_outputs;
    py::str text = args::text_strip(string);
    text = patterns.question_break.attr("sub")("?\n", text);

    py::str input_text(""), file_path("");
    py::list output_lines;
    auto complete = [&] {
        py::str output_text = strip(py::str(" ").attr("join")(output_lines));
        if (empty(file_path)) file_path = get_path(patterns, input_text);
        if (empty(file_path)) file_path = get_path(patterns, output_text);
        py::dict made;
        if (!empty(file_path)) {
            made["input"] = strip(remove(input_text, file_path));
            made["output"] = strip(remove(output_text, file_path));
            made["file_path"] = file_path;
            file_path = py::str("");
        } else {
            made["input"] = input_text;
            made["output"] = output_text;
        }
        inputs_outputs.append(made);
    };

    py::list string_lines;
    if (contains(text, "?")) {
        for (py::str &item : split(text)) string_lines.append(item);
    } else {
        string_lines = text.attr("splitlines")();
    }
    for (py::handle item : string_lines) {
        py::str line = strip(item);
        const Py_ssize_t size = length(line);
        if (size >= string_limit || size == 0) continue;
        if (empty(file_path)) file_path = get_path(patterns, line);
        if (ends_with(line, "?")) {
            input_text = strip(input_text);
            if (!empty(input_text)) complete();
            input_text = line;
            output_lines = py::list();
        } else {
            output_lines.append(line);
        }
    }
    if (!empty(input_text)) complete();
    return inputs_outputs;
}

}  // namespace vorlan::tensors
