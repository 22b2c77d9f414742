// Removal of the header lines that document converters put into text: a line
// holding any of the markers below, anywhere and in exact case, is dropped.
#include "common/args.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"

#include <array>

namespace vorlan::tensors {
namespace {

constexpr std::array<const char *, 5> kUnwantedText{
    "This PDF document has a total of",
    "**Microsoft Word File**",
    "**Microsoft PowerPoint File**",
    "# CSV File",
    "# Microsoft Excel File",
};

bool holds_marker(const py::handle &line) {
    for (const char *marker : kUnwantedText) {
        const int found = PySequence_Contains(line.ptr(), py::str(marker).ptr());
        if (found < 0) throw py::error_already_set();
        if (found) return true;
    }
    return false;
}

}  // namespace

py::object removes_unwanted_text(py::object self, py::object text) {
    return guarded(
        self, method::kRemovesUnwantedText,
        [&]() -> py::object {
            py::list kept;
            // splitlines: every line boundary of the str type, CR LF counting once
            for (py::handle line : args::text_strip(text).attr("splitlines")()) {
                if (!holds_marker(line)) kept.append(line);
            }
            return py::str("\n").attr("join")(kept).attr("strip")();
        },
        [&]() -> py::object { return args::text_strip(text); });
}

}  // namespace vorlan::tensors
