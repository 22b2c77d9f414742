#include "tensors/core/error_report.hpp"

#include "common/args.hpp"
#include "common/classes.hpp"

#include <string>

namespace vorlan::tensors {
namespace {

// Calls `printer` while `error` is the exception being handled, so that a
// print_exc-like printer shows its traceback, then restores the previous one.
void call_while_handling(const py::error_already_set &error, const py::object &printer) {
    PyObject *value = error.value().ptr();
    PyObject *attached = PyException_GetTraceback(value);
    if (!attached && error.trace()) PyException_SetTraceback(value, error.trace().ptr());
    Py_XDECREF(attached);
    PyObject *previous = PyErr_GetHandledException();
    PyErr_SetHandledException(value);
    try {
        printer();
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}

}  // namespace

void report_failure(py::handle self, const char *method, const py::error_already_set &error) noexcept {
    const Private state(self, kClass);
    try {
        if (!args::truth(state.get("__show_errors"))) return;
        const py::str prefix(std::string("ERROR in ") + kClass + "." + method + ": ");
        const py::object line = prefix + args::text(error.value());
        py::module_::import("builtins").attr("print")(line);
        try {
            if (args::truth(state.get("__display_error_point"))) {
                call_while_handling(error, state.get("__print_exc"));
            }
        } catch (...) {
        }
    } catch (...) {
        // The report never raises, whatever went wrong while making it.
    }
    PyErr_Clear();
}

}  // namespace vorlan::tensors
