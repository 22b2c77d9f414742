// Attribute probes that never swallow an interrupt:
//
//   if (probe::has_attr(sample, "tolist")) rows = sample.attr("tolist")();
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

}  // namespace probe
}  // namespace vorlan
