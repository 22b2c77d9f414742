// The older spelling of host::import_from, kept only while
// tensors/inference/sample_reading.cpp still calls it; new code names the
// host's forms (common/host_operators.hpp) directly:
//
//   module_member("os.path", "join")        is  host::import_from("os.path", "join")
#pragma once

#include <pybind11/pybind11.h>

#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"

namespace vorlan::tensors {
namespace py = pybind11;

inline py::object module_member(const char *module, const char *name) { return host::import_from(module, name); }

}  // namespace vorlan::tensors
