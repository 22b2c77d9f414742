// Whether a method's `progress` argument asks for a progress bar.
//
//   const bool show = progress_wanted(progress);   // non-numbers count as on
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors {
namespace py = pybind11;

// An exact bool, int or float keeps its truth value; any other value means on.
bool progress_wanted(py::handle progress);

}  // namespace vorlan::tensors
