/*
 * Turns a failure caught in native code into a printed report: current_error normalises the active
 * exception, error_text renders it, and report prints the ERROR line and, when asked, adds a
 * native frame and prints the traceback. Each printing step swallows its own Exception-family
 * failures through swallow_or_rethrow, so a report never replaces the error it describes. Errors
 * outside that family still propagate.
 */
#include "common/report.hpp"

#include "common/host_operators.hpp"

#include <frameobject.h>

namespace vorlan::report {

py::error_already_set current_error() {
    try {
        throw;
    } catch (py::error_already_set &error) {
        // A KeyboardInterrupt or SystemExit is rethrown as the original C++ exception rather than
        // returned.
        if (!error.matches(PyExc_Exception)) throw;
        return std::move(error);
    } catch (...) {
        // Let pybind11's translators turn the C++ exception into a Python one.
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
        }
        // A translator that matched but set no Python error still yields a RuntimeError, so the
        // error_already_set below always has an error to fetch.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
        py::error_already_set error;
        if (!error.matches(PyExc_Exception)) throw error;
        return error;
    }
}

std::string error_text(const py::error_already_set &error) {
    PyObject *text = PyObject_Str(error.value().ptr());
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();  // an interrupt passes
        PyErr_Clear();
        return "<exception str() failed>";
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    // If the str() result cannot be encoded as UTF-8, the text is empty and that encoding error is
    // cleared.
    std::string result = data ? std::string(data, static_cast<size_t>(size)) : std::string();
    if (!data) PyErr_Clear();
    Py_DECREF(text);
    return result;
}

static void swallow_or_rethrow(py::error_already_set &error) {
    // A bare rethrow is only valid inside a catch block, where it rethrows the exception being
    // handled; each caller passes that same exception.
    if (!error.matches(PyExc_Exception)) throw;
}

void print_line(const py::handle &text) {
    try {
        host::import_from("builtins", "print")(text);
    } catch (py::error_already_set &error) {
        swallow_or_rethrow(error);
    }
}

void print_line(const std::string &text) {
    // Invalid UTF-8 from C++ must not make the report itself fail.
    PyObject *value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!value) {
        PyErr_Clear();
        return;
    }
    print_line(py::reinterpret_steal<py::object>(value));
}

void call_while_handling(const py::error_already_set &error, const py::object &function) {
    PyObject *value = error.value().ptr();
    // Gives the exception the fetched traceback when it has none attached, so print_exc shows
    // where it was raised; the getter's new reference is dropped either way.
    PyObject *attached = PyException_GetTraceback(value);
    if (!attached && error.trace()) PyException_SetTraceback(value, error.trace().ptr());
    Py_XDECREF(attached);
    // A C++ catch block does not make the exception "being handled".
    PyObject *previous = PyErr_GetHandledException();
    PyErr_SetHandledException(value);
    try {
        function();
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}

void add_native_frame(const py::error_already_set &error, const std::string &function,
                      const std::source_location &at) {
    try {
        PyObject *value = error.value().ptr();
        // The new entry goes in front of the existing chain: the attached traceback, else the
        // fetched one, else None for a lone entry.
        py::object next = py::reinterpret_steal<py::object>(PyException_GetTraceback(value));
        if (!next && error.trace()) next = error.trace();
        if (!next) next = py::none();
        const int line = static_cast<int>(at.line());
        auto code = host::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(at.file_name(), function.c_str(), line)));
        py::dict globals;
        auto frame = host::steal(reinterpret_cast<PyObject *>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.ptr()), globals.ptr(), nullptr)));
        py::object entry = host::import_from("types", "TracebackType")(next, frame, 0, line);
        if (PyException_SetTraceback(value, entry.ptr()) < 0) throw py::error_already_set();
    } catch (py::error_already_set &failure) {
        swallow_or_rethrow(failure);
    }
}

void print_traceback(const py::error_already_set &error) {
    try {
        call_while_handling(error, host::import_from("traceback", "print_exc"));
    } catch (py::error_already_set &failure) {
        swallow_or_rethrow(failure);
    }
}

void report(const std::string &where, const py::error_already_set &error, bool message, bool traceback,
            const std::source_location &at) {
    if (!message) return;
    print_line("ERROR in " + where + ": " + error_text(error));
    if (!traceback) return;
    add_native_frame(error, where, at);
    print_traceback(error);
}

}  // namespace vorlan::report
