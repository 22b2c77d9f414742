// The folder that holds the training work directory, <system temp>/<hash>, is
// made for one instance. Training records it when it is not there yet; when the
// instance removes its work directory it removes that folder too, once empty.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors {
namespace py = pybind11;

// Training chose `work` (<parent>/<timestamp>) as the work directory: records
// <parent> as this instance's own when it does not exist yet.
void note_work_directory(py::handle self, py::handle work);

// `removed` is gone: removes the folder that held it when this instance made
// that folder and nothing else is in it. A folder in use stays as it is.
void remove_made_work_parent(py::handle self, py::handle removed);

}  // namespace vorlan::tensors
