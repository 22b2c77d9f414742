// Access to the other modules of the package and to library names, imported
// where they are first needed.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorlan {
namespace py = pybind11;

// The module `name` ("_activations") of this package, by relative import.
py::module_ import_sibling(const std::string &name);

// `from module import name`, with the host's ImportError when the name is missing.
py::object import_from(const std::string &module, const std::string &name);

// `from .<module> import <name>`: the name from the sibling module `module`
// ("_activations"), with the host's ImportError when the module lacks it. Only
// a missing attribute reads as missing; any other error raised by the lookup
// (an interrupt included) passes as the host's import lets it.
py::object from_sibling(const std::string &module, const char *name);

// The module-level prose shared by the network modules' documentation strings.
extern const char *const kArchitectureDoc;

}  // namespace vorlan
