// Walking a list that Python code may change while the walk runs.
//
//   for (py::handle sample : held_items(caller_list)) {
//       py::object row = sample.attr("tolist")();  // may empty caller_list: no harm
//   }
//
// A list is copied into a tuple first (no Python code runs for that), so the
// walk owns a reference to every item and a fixed count of them; a tuple is
// walked as it is, and any other iterable through its iterator into a tuple.
// Use it for every loop over a caller's list or an instance's own list whose
// body calls back into Python; pybind11's own iteration of a py::list reads
// the list's item array through borrowed pointers with a size taken once.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan {
namespace py = pybind11;

// The items of `sequence`, held: a tuple the caller owns.
py::tuple held_items(py::handle sequence);

}  // namespace vorlan
