// Question and answer records of a block of in-memory text that holds "?".
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors {
namespace py = pybind11;

// The block cut at its question marks and paired, one record per kept
// question ({"input", "output"[, "file_path"]}); a line at least
// `string_limit` characters long is dropped. Raises what the text operations raise.
py::list get_questions_and_answers(const py::handle &string, Py_ssize_t string_limit);

}  // namespace vorlan::tensors
