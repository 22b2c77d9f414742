// The two older spellings of the host's forms, kept only while tensors/core
// and tensors/inference still call them; new code names the host's forms
// (common/host_operators.hpp) directly:
//
//   module_member("os.path", "join")        is  host::import_from("os.path", "join")
//   instance_method(self, "__find_file")    is  host::private_method(self, kClass, "__find_file")
#pragma once

#include <pybind11/pybind11.h>

#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"

namespace vorlan::tensors {
namespace py = pybind11;

inline py::object module_member(const char *module, const char *name) { return host::import_from(module, name); }

inline py::object instance_method(py::handle self, const char *member) {
    return host::private_method(self, kClass, member);
}

}  // namespace vorlan::tensors
