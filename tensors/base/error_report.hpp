// How every method of VorlanTensors reports a failure: the method's body runs
// guarded; an error of the Exception family is reported and the method returns
// its fallback. The report prints "ERROR in VorlanTensors.<method>: <error>"
// only when the instance's __show_errors is true, and then the traceback
// (through the instance's __print_exc) only when __display_error_point is true.
// The report itself never raises: a missing flag or printer, or a print that
// fails, just ends it. Interrupts and exit requests pass through untouched.
#pragma once

#include <pybind11/pybind11.h>

#include "common/report.hpp"
#include "tensors/base/names.hpp"

#include <source_location>

namespace vorlan::tensors {
namespace py = pybind11;

// Raises only KeyboardInterrupt, SystemExit and the like (from the print).
// The traceback holds a frame "VorlanTensors.<method>" at the source line `at`.
void report_failure(py::handle self, const char *method, const py::error_already_set &error,
                    const std::source_location &at = std::source_location::current());

// Reports `text` in the same form and under the same flags as a failure,
// for a state that raised nothing but leaves the caller without a result
// (the report's error is a LookupError carrying `text`).
void report_problem(py::handle self, const char *method, const py::handle &text,
                    const std::source_location &at = std::source_location::current());

// A call refused before it began (`why`: a sentence): reported as the failure
// of `method`, a RuntimeError, under the same flags; gives `result`.
py::object report_refusal(py::handle self, const char *method, const char *why, py::object result,
                          const std::source_location &at = std::source_location::current());

template <class Body, class Fallback>
auto guarded(py::handle self, const char *method, Body &&body, Fallback &&fallback,
             const std::source_location &at = std::source_location::current()) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        py::error_already_set error = report::current_error();
        report_failure(self, method, error, at);
    }
    return fallback();
}

}  // namespace vorlan::tensors
