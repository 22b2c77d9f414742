// Attribute probes that never swallow an interrupt:
//
//   if (probe::has_attr(sample, "tolist")) rows = sample.attr("tolist")();
//   py::object memory = probe::attr_or(self, "_Vorlan__last_tensor", py::none());
//
// A missing attribute, or an Exception-family error raised while looking it
// up, reads as "absent"; KeyboardInterrupt, SystemExit and the other errors
// outside the Exception family pass to the caller. (pybind11's hasattr drops
// every error, interrupts included.)
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan {
namespace py = pybind11;

namespace probe {

bool has_attr(py::handle value, const char *name);

// The attribute, or `fallback` where has_attr would say "absent".
py::object attr_or(py::handle value, const char *name, py::handle fallback);

}  // namespace probe
}  // namespace vorlan
