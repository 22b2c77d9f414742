// A bound on the nesting of host containers, checked before any recursive
// conversion (nested lists to tensors, tensors to nested lists, JSON, ...):
//
//   nesting::check(parameters, "the model file");   // ValueError when too deep
//
// Lists, tuples and dicts (keys and values) count as levels; anything else is a
// leaf. More than `nesting::kLimit` levels, which no tensor can have, or a
// container that holds itself, is refused with ValueError. The walk is
// iterative, visits every container once (shared ones are not walked again)
// and runs no Python code, so it cannot be changed under its feet.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorlan {
namespace py = pybind11;

namespace nesting {

inline constexpr int kLimit = 64;

// Levels of containers in `value` (0 for a leaf, 1 for a flat list).
int depth(py::handle value, int limit = kLimit);  // ValueError beyond `limit` or for a cycle
void check(py::handle value, const std::string &what, int limit = kLimit);

}  // namespace nesting
}  // namespace vorlan
