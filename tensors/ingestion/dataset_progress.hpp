// What the dataset readers share: the byte bar and its width, and small
// file-like objects made of native functions. The progress rule itself is
// tensors::progress_wanted (tensors/base/progress.hpp).
//
//   py::object bar = dataset::byte_bar(total, dataset::terminal_width(), /*divisor_1024=*/true);
//   py::object reader = dataset::file_like({{"read", py::cpp_function(...)}});
#pragma once

#include <pybind11/pybind11.h>

#include "tensors/base/progress.hpp"

#include <initializer_list>
#include <utility>

namespace vorlan::tensors::dataset {
namespace py = pybind11;

// shutil.get_terminal_size(fallback=(120, 50)).columns
py::object terminal_width();

// tqdm bar counting bytes, described "Processing data", fixed width.
py::object byte_bar(py::handle total, py::handle width, bool divisor_1024);

// An object whose attributes are the given callables (a types.SimpleNamespace).
py::object file_like(std::initializer_list<std::pair<const char *, py::object>> members);

}  // namespace vorlan::tensors::dataset
