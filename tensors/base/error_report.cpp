#include "tensors/base/error_report.hpp"

#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/report.hpp"

#include <string>

namespace vorlan::tensors {
namespace {
// An Exception-family failure of the report ends it quietly; others pass.
void end_quietly() {
    try {
        throw;
    } catch (py::error_already_set &failure) {
        if (!failure.matches(PyExc_Exception)) throw;
    } catch (...) {
    }
}
}  // namespace

void report_failure(py::handle self, const char *method, const py::error_already_set &error,
                    const std::source_location &at) {
    const Private state(self, kClass);
    try {
        if (!args::truth(state.get(attribute::kShowErrors))) return;
        const py::str prefix(std::string("ERROR in ") + kClass + "." + method + ": ");
        const py::object line = prefix + args::text(error.value());
        host::import_from("builtins", "print")(line);
        try {
            if (args::truth(state.get(attribute::kDisplayErrorPoint))) {
                report::add_native_frame(error, std::string(kClass) + "." + method, at);
                report::call_while_handling(error, state.get(attribute::kPrintExc));
            }
        } catch (...) {
            end_quietly();
        }
    } catch (...) {
        // The report never raises an ordinary error, whatever went wrong while
        // making it; an interrupt or exit request goes on to the caller.
        end_quietly();
    }
}

void report_problem(py::handle self, const char *method, const py::handle &text, const std::source_location &at) {
    PyErr_SetObject(PyExc_LookupError, text.ptr());
    const py::error_already_set error;
    report_failure(self, method, error, at);
}

py::object report_refusal(py::handle self, const char *method, const char *why, py::object result,
                          const std::source_location &at) {
    PyErr_SetString(PyExc_RuntimeError, why);
    const py::error_already_set error;
    report_failure(self, method, error, at);
    return result;
}

}  // namespace vorlan::tensors
