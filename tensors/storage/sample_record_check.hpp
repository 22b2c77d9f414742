// The edge of the sample record check (sample_record_check_core.hpp): every
// reader of a sample record passes its bytes through it before marshal reads
// them.
//
//   check_sample_record(data, size);   // raises, or marshal may read data
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors {
namespace py = pybind11;

// Raises the error of an unreadable record for bytes the check refuses:
// marshal's own error for bytes marshal cannot read (EOFError "marshal data
// too short", ValueError "bad marshal data (...)", TypeError "NULL object in
// marshal data for object"), ValueError "sample record holds itself", "sample
// record too large once its shared parts are counted where they appear" and
// "sample record holds <a type> ..." for the rest.
void check_sample_record(const char *data, Py_ssize_t size);

// The same for a bytes-like object; anything else (TypeError from the buffer
// request) is left to marshal, which refuses it.
void check_sample_record(py::handle value);

}  // namespace vorlan::tensors
