// The error report: every public method catches its failures, prints
// "ERROR in <Class>.<method>: <error text>" through the host's print and returns
// a fallback. Exceptions outside the Exception family (KeyboardInterrupt,
// SystemExit, GeneratorExit) always pass through untouched.
#pragma once

#include <pybind11/pybind11.h>

#include <source_location>
#include <string>
#include <utility>

namespace vorlan {
namespace py = pybind11;

namespace report {

// Call inside a catch block: returns the active exception as a Python error.
// C++ exceptions are translated as pybind11 would translate them. An error
// outside the Exception family is rethrown instead of returned.
py::error_already_set current_error();

// str() of the exception, or "<exception str() failed>" when that raises an
// ordinary error; an interrupt raised there passes.
std::string error_text(const py::error_already_set &error);

// Prints a line through builtins.print. Failures of print are swallowed unless
// they are outside the Exception family.
void print_line(const py::handle &text);
void print_line(const std::string &text);

// Calls `function` while `error` is the exception being handled (as inside an
// except block, so sys.exc_info() and traceback.print_exc() see it), then
// restores the previous one. Raises what `function` raises.
void call_while_handling(const py::error_already_set &error, const py::object &function);

// Adds to the traceback of `error` a frame for the native function that failed,
// named `function` ("VorlanTensors.fit") at the source line `at`, as the
// outermost entry: a traceback then shows where the error came from even when
// it was raised in native code. Never raises an ordinary error.
void add_native_frame(const py::error_already_set &error, const std::string &function,
                      const std::source_location &at);

// Prints the traceback of `error` to stderr as traceback.print_exc() would
// inside an except block. Never raises (but for BaseException-only errors).
void print_traceback(const py::error_already_set &error);

// "ERROR in <where>: <text>", gated by `message`; traceback gated by `traceback`,
// with a frame for `where` at the source line `at` (by default the caller's).
void report(const std::string &where, const py::error_already_set &error, bool message = true,
            bool traceback = false, const std::source_location &at = std::source_location::current());

// Runs body(); on an Exception-family failure reports it and returns fallback().
//   guarded("VorlanTorch.train", show, false, [&]{ ... }, []{ return py::bool_(false); });
template <class Body, class Fallback>
auto guarded(const std::string &where, bool message, bool traceback, Body &&body, Fallback &&fallback,
             const std::source_location &at = std::source_location::current()) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        py::error_already_set error = current_error();
        report(where, error, message, traceback, at);
    }
    return fallback();
}

}  // namespace report
}  // namespace vorlan
