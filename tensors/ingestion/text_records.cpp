// Records of a plain-text or Markdown dataset: a prompt segment followed by its
// answer segment makes a pair; a segment ending in ":" is a heading put in
// front of the next segment; a segment with question marks inside is split at
// once into one record per question; a path found in a segment is attached to
// the next pair completed from a pending prompt.
#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "common/lazy.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/ingestion/reported_stream.hpp"
#include "tensors/ingestion/text_ops.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/progress.hpp"

#include <vector>

namespace vorlan::tensors {
namespace {
using namespace text_ops;

struct PathFinder {
    py::object pattern;

    // The whole match, or "". A text holding a code fence names no file.
    py::str operator()(const py::handle &text) const {
        if (contains(text, "```")) return py::str("");
        py::object match = pattern.attr("search")(text);
        if (match.is_none()) return py::str("");
        return match.attr("group")(0);
    }
};

// The "file_path" key is set only for a non-empty path, so a record with no path has just "input"
// and "output".
py::dict record(const py::handle &prompt, const py::handle &answer, const py::handle &file_path) {
    py::dict made;
    made["input"] = prompt;
    made["output"] = answer;
    if (!empty(file_path)) made["file_path"] = file_path;
    return made;
}

// One record per question mark: the question runs from the start of its line,
// the answer up to the line before the next question.
std::vector<py::dict> split_questions_and_answers(const PathFinder &get_path, const py::str &text) {
    // Every "?" offset is collected in order, and each one becomes a record. For "A?\nx\nB?\ny"
    // the offsets are 1 and 6.
    std::vector<Py_ssize_t> matches;
    for (Py_ssize_t at = find(text, "?", 0); at >= 0; at = find(text, "?", at + 1)) matches.push_back(at);
    const Py_ssize_t size = length(text);
    std::vector<py::dict> result;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const Py_ssize_t position = matches[i];
        const Py_ssize_t question_start = rfind(text, "\n", 0, position) + 1;
        const Py_ssize_t question_end = position + 1;
        Py_ssize_t next_question_start = size;
        if (i + 1 < matches.size()) {
            const Py_ssize_t next = matches[i + 1];
            const Py_ssize_t line_break = rfind(text, "\n", 0, next);
            // A question's answer stops at the line break before the next question. In the
            // example, for the question at 1 the next one is at 6, the break before it is at 4,
            // and the answer is "x". The second question runs from 5 to 7, and its answer runs to
            // the end, "y". If that break comes at or before this question's end, the check below
            // makes the answer empty.
            next_question_start = line_break >= 0 ? line_break : next;
        }
        py::str prompt = strip(slice(text, question_start, question_end));
        py::str answer = next_question_start > question_end
                             ? strip(slice(text, question_end, next_question_start))
                             : py::str("");
        // The path is looked up in the prompt first and in the answer only when the prompt holds
        // none.
        py::str file_path = get_path(prompt);
        if (empty(file_path)) file_path = get_path(answer);
        // An emphasis marker closed after the "?" lands in the answer slice. For
        // "**Why?**\nBecause", the prompt "**Why?" becomes "**Why?**" and the answer "**\nBecause"
        // becomes "Because". "**" is tested before "*" because it also starts with "*".
        if (starts_with(prompt, "**") && !ends_with(prompt, "**")) {
            prompt = concat(prompt, py::str("**"));
        } else if (starts_with(prompt, "*") && !ends_with(prompt, "*")) {
            prompt = concat(prompt, py::str("*"));
        }
        if (starts_with(answer, "**") && !ends_with(answer, "**")) {
            answer = strip(remove_first(answer, "**"));
        } else if (starts_with(answer, "*") && !ends_with(answer, "*")) {
            answer = strip(remove_first(answer, "*"));
        }
        if (!empty(file_path) && contains(prompt, file_path)) prompt = strip(remove(prompt, file_path));
        if (!empty(file_path) && contains(answer, file_path)) answer = strip(remove(answer, file_path));
        if (contains(answer, prompt)) answer = strip(remove(answer, prompt));
        result.push_back(record(prompt, answer, file_path));
    }
    return result;
}

// The state kept across segments is a heading waiting for its segment, a prompt waiting for its
// answer, and a path waiting for the next record completed from a pending prompt.
Generator<py::object> txt_records(py::object self, py::object dataset_path, py::object end_tag, py::object progress) {
    const py::str path = args::text_strip(dataset_path);
    const bool show = progress_wanted(progress);
    const py::str tag = args::truth(end_tag) ? args::text(end_tag) : py::str("");

    const PathFinder get_path{host::import_from("re", "compile")(kPathPattern)};
    py::str heading(""), prompt(""), answer(""), file_path("");
    const py::str line_break("\n");

    // Segments come already stripped and cut from the private stream named by kGetStreamTxt, with
    // the cleaned path, tag and progress flag.
    py::object segments = host::call_private(self, kClass, method::kGetStreamTxt, py::arg("dataset_path") = path,
                                             py::arg("end_tag") = tag, py::arg("progress") = show);
    py::iterator iterator = py::iter(segments);
    while (true) {
        PyObject *next = PyIter_Next(iterator.ptr());
        // A null with no pending error is the end of the segment stream.
        if (!next && !PyErr_Occurred()) break;
        py::str segment = strip(host::steal(next));
        if (empty(file_path)) {
            file_path = get_path(segment);
            segment = strip(remove(segment, file_path));
        }
        if (!empty(heading)) {
            segment = concat(heading, segment);
            heading = py::str("");
        }
        if (empty(segment)) continue;
        // The heading keeps a trailing line break so that it sits on its own line above the next
        // segment. Consecutive headings stack, because the second one arrives with the first
        // already prepended.
        if (ends_with(segment, ":")) {
            heading = concat(segment, line_break);
            continue;
        }
        if (!empty(prompt)) {
            answer = concat(answer, segment);
            if (empty(file_path)) file_path = get_path(prompt);
            if (empty(file_path)) file_path = get_path(answer);
            for (const char *marker : {"```", "?**", "?*"}) {
                if (contains(answer, marker) && contains(answer, prompt)) answer = strip(remove(answer, prompt));
            }
            if (!empty(file_path) && contains(prompt, file_path)) prompt = strip(remove(prompt, file_path));
            if (!empty(file_path) && contains(answer, file_path)) answer = strip(remove(answer, file_path));
            if (contains(answer, prompt)) answer = strip(remove(answer, prompt));
            py::dict made = record(prompt, answer, file_path);
            // All pending state is reset before the yield, so the generator is clean while it is
            // suspended.
            if (!empty(file_path)) file_path = py::str("");
            prompt = py::str("");
            answer = py::str("");
            co_yield std::move(made);
        } else if (contains(segment, "?") && !ends_with(segment, "?") && !ends_with(segment, "?*") &&
                   !ends_with(segment, "?**")) {
            for (py::dict &made : split_questions_and_answers(get_path, segment)) co_yield std::move(made);
        } else if (ends_with(segment, "?")) {
            prompt = segment;
        } else {
            // This branch also catches segments ending in "?*" or "?**". The segment becomes the
            // prompt and also starts the answer.
            prompt = segment;
            answer = concat(segment, line_break);
        }
    }
}

}  // namespace

// The records generator is handed to reported_stream under kStreamTxtRecords. The last argument
// makes an empty dict.
py::object stream_txt_records(py::object self, py::object dataset_path, py::object end_tag, py::object progress) {
    return reported_stream(txt_records(self, dataset_path, end_tag, progress), self, method::kStreamTxtRecords,
                           [] { return py::object(py::dict()); });
}

}  // namespace vorlan::tensors
