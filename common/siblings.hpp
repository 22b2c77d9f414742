// Access to the other modules of the package, imported where they are first
// needed:
//
//   py::module_ activations = import_sibling("_activations");           // from . import _activations
//   py::object table = from_sibling("_activations", "ActivationFunctions");
//
// A name from a library module is host::import_from (common/host_operators.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "common/host_operators.hpp"

#include <string>

namespace vorlan {
namespace py = pybind11;

// The module `name` ("_activations") of this package, by relative import.
py::module_ import_sibling(const std::string &name);

// `from .<module> import <name>`: the name from the sibling module `module`
// ("_activations"), with the host's ImportError when the module lacks it. Only
// a missing attribute reads as missing; any other error raised by the lookup
// (an interrupt included) passes as the host's import lets it.
py::object from_sibling(const std::string &module, const char *name);

// The module-level prose shared by the network modules' documentation strings.
extern const char *const kArchitectureDoc;

}  // namespace vorlan
