// The rules of the model file finder that answering applies too, when it walks
// a folder for the other archives itself:
//
//   const py::list skip = endings_to_skip(disregard);   // a list or tuple as it is, else one ending
//   const auto separators = path_separators();          // os.sep, and os.altsep where there is one
//   if (skipped(path, skip, separators)) continue;
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace vorlan::tensors {
namespace py = pybind11;

py::list endings_to_skip(const py::object &disregard);
std::vector<py::str> path_separators();

// An ending to skip matches a whole trailing part of the path (the path equals
// it or ends with a separator and it); an empty one skips every path.
bool skipped(const py::str &path, const py::list &disregard, const std::vector<py::str> &separators);

}  // namespace vorlan::tensors
