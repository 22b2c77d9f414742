// A library name that some versions of the library lack, looked up at every
// call like any other (host::import_from); where the module has no such name,
// `fallback` stands in for it:
//
//   flags |= import_from_or("os", "O_NONBLOCK", py::int_(0)).cast<int>();
//   py::object read_meta = import_from_or("pydicom.filereader", "_read_file_meta_info", py::none());
//
// Only ImportError (a missing name, or a missing module) gives the fallback;
// anything else raised while looking the name up passes.
#pragma once

#include "common/host_operators.hpp"

#include <pybind11/pybind11.h>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

inline py::object import_from_or(const char *module, const char *name, py::handle fallback) {
    try {
        return host::import_from(module, name);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
        return py::reinterpret_borrow<py::object>(fallback);
    }
}

}  // namespace vorlan::tensors::embeddings
