// A stored answer rewritten with the prompt's own words: wherever a three-word
// window of the prompt and one of the answer share their outer words, the
// answer's middle word becomes the prompt's, in the case pattern it replaces.
// Case tests and mappings are the interpreter's own string methods.
#include "common/args.hpp"
#include "tensors/inference/answering.hpp"

#include <vector>

namespace vorlan::tensors::answering {
namespace {

bool test(const py::object &word, const char *method) { return args::truth(word.attr(method)()); }

py::object in_case_of(const py::object &replaced, const py::object &word) {
    if (test(replaced, "isupper")) return word.attr("upper")();
    if (test(replaced, "istitle")) return word.attr("capitalize")();
    if (test(replaced, "islower")) return word.attr("lower")();
    return word;
}

}  // namespace

py::str replace_common_word_pairs(py::handle prompt, py::handle answer) {
    py::list first = args::text_strip(prompt).attr("split")(" ");
    py::list second = args::text_strip(answer).attr("split")(" ");
    const size_t first_count = py::len(first);
    const size_t second_count = py::len(second);
    // The lower-cased answer words, kept in step with every replacement.
    std::vector<py::object> second_lower;
    second_lower.reserve(second_count);
    for (py::handle word : second) second_lower.push_back(word.attr("lower")());

    for (size_t i = 0; i + 2 < first_count; ++i) {
        py::object left = first[i].attr("lower")();
        py::object middle = first[i + 1];
        py::object right = first[i + 2].attr("lower")();
        for (size_t j = 0; j + 2 < second_count; ++j) {
            if (!second_lower[j].equal(left) || !second_lower[j + 2].equal(right)) continue;
            py::object replacement = in_case_of(second[j + 1], middle);
            second[j + 1] = replacement;
            second_lower[j + 1] = replacement.attr("lower")();
        }
    }
    return py::str(" ").attr("join")(second);
}

}  // namespace vorlan::tensors::answering
