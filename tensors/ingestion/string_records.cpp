// Records of a text held in memory: the text, without converter header lines,
// is cut into blocks (at the end tag, or at the first finisher that suits the
// text); a block with "?" gives its question records, any other block one
// context record of the block and its two neighbours. Nothing nine tenths as
// long as the whole text becomes a record.
#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "common/lazy.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/ingestion/question_extraction.hpp"
#include "tensors/ingestion/reported_stream.hpp"
#include "tensors/ingestion/text_ops.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/progress.hpp"
#include "tensors/ingestion/dataset_progress.hpp"

#include <array>
#include <cmath>

namespace vorlan::tensors {
namespace {
using namespace text_ops;

constexpr std::array<const char *, 7> kFinishers{"\n\n", "\n", ".", ";", "!", ",", " "};

// The first finisher, in list order, that passes one of the tests for its
// position and every later one; " " when none does.
py::str choose_separator(const py::str &text, Py_ssize_t words_count) {
    const std::array<Py_ssize_t, 6> divisors{20, 15, 10, 5, 4, 2};
    for (std::size_t i = 0; i < kFinishers.size(); ++i) {
        const Py_ssize_t count = text.attr("count")(kFinishers[i]).cast<Py_ssize_t>();
        for (std::size_t test = 0; test < 7; ++test) {
            if (i >= test + 1) continue;  // the test applies to positions below test + 1
            const Py_ssize_t needed = test < divisors.size() ? words_count / divisors[test] : 1;
            if (count >= needed) return py::str(kFinishers[i]);
        }
    }
    return py::str(" ");
}

// A neighbour block given back its separator; "" when that cannot be made.
py::str neighbour(const py::list &blocks, Py_ssize_t index, const py::str &separator) {
    try {
        const py::object item = blocks[index];
        return strip(concat(item, separator));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return py::str("");
}

Generator<py::object> string_records(py::object self, py::object string, py::object end_tag, py::object progress) {
    py::str text = args::text_strip(string);
    const py::str tag = args::truth(end_tag) ? args::text(end_tag) : py::str("");
    const bool show = progress_wanted(progress);

    text = host::call_private(self, kClass, method::kRemovesUnwantedText, py::arg("text") = text);
    const Py_ssize_t string_length = length(text);
    const Py_ssize_t words_count = length(text.attr("split")());
    const double length_value = static_cast<double>(string_length);
    const auto string_limit = static_cast<Py_ssize_t>(std::trunc(std::fabs(length_value - length_value * 0.1)));

    const py::str separator = !empty(tag) ? tag : choose_separator(text, words_count);
    const py::list text_blocks = text.attr("split")(separator);
    const Py_ssize_t block_count = length(text_blocks);
    const Py_ssize_t last_index = block_count > 0 ? block_count - 1 : 0;

    py::object tqdm = host::import_from("tqdm", "tqdm");
    const py::object terminal_width = dataset::terminal_width();
    py::object blocks = show ? tqdm(text_blocks, py::arg("desc") = "Processing data",
                                    py::arg("dynamic_ncols") = false, py::arg("ncols") = terminal_width)
                             : py::object(text_blocks);

    Py_ssize_t index = -1;
    py::iterator iterator = py::iter(blocks);
    while (true) {
        PyObject *next = PyIter_Next(iterator.ptr());
        if (!next && !PyErr_Occurred()) break;
        ++index;
        py::str block = strip(host::steal(next));
        if (empty(block)) continue;
        block = strip(concat(block, separator));
        if (contains(block, "?")) {
            const py::list found = get_questions_and_answers(block, string_limit);
            for (py::handle made : found) co_yield py::reinterpret_borrow<py::object>(made);
            continue;
        }
        const py::str before = index > 0 ? neighbour(text_blocks, index - 1, separator) : py::str("");
        const py::str after = index < last_index ? neighbour(text_blocks, index + 1, separator) : py::str("");
        py::list parts;
        for (const py::str &part : {before, py::str(" "), block, py::str(" "), after}) parts.append(part);
        const py::str input_text = strip(block);
        const py::str output_text = strip(py::str("").attr("join")(parts));
        if (length(input_text) >= string_limit || length(output_text) >= string_limit) continue;
        py::dict made;
        made["input"] = input_text;
        made["output"] = output_text;
        co_yield std::move(made);
    }
}

}  // namespace

py::object stream_string_records(py::object self, py::object string, py::object end_tag, py::object progress) {
    return reported_stream(string_records(self, string, end_tag, progress), self, method::kStreamStringRecords,
                           [] { return py::object(py::dict()); });
}

}  // namespace vorlan::tensors
