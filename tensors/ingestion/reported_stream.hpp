// The lazy stream a record-reading method returns, reporting its own failure:
//
//   return reported_stream(txt_records(self, path, end_tag, progress), self, method::kStreamTxtRecords,
//                          [] { return py::object(py::dict()); });
//
// Nothing runs before the first item is asked for. An Exception-family error of
// the body is reported as the method's failure (report_failure, so only when
// the instance shows errors), and the stream then ends with the one item that
// `last()` makes. Interrupts pass through.
#pragma once

#include "common/lazy.hpp"
#include "tensors/base/error_report.hpp"

#include <optional>
#include <utility>

namespace vorlan::tensors {

inline py::object reported_stream(Generator<py::object> items, py::object self, const char *method,
                                  py::object (*last)()) {
    return make_lazy(std::move(items),
                     [self = std::move(self), method, last](py::error_already_set &error) -> std::optional<py::object> {
                         report_failure(self, method, error);
                         return last();
                     });
}

}  // namespace vorlan::tensors
