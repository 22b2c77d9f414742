/*
 * Turns the core record check's verdict into host exceptions. The pointer overload runs the check
 * with a limit that grows with the byte length, then raises the exception that matches the fault.
 * The handle overload first reaches the bytes, either directly or through a simple buffer view,
 * and releases that view on every path.
 */
#include "tensors/storage/sample_record_check.hpp"

#include "tensors/storage/sample_record_check_core.hpp"

#include <string>

namespace vorlan::tensors {
namespace {

// Sets the pending host error and then throws error_already_set, so pybind11 carries that
// exception to the caller.
[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

}  // namespace

void check_sample_record(const char *data, Py_ssize_t size) {
    const std::size_t length = static_cast<std::size_t>(size);
    // The limit grows with length: a 100-byte record may expand to 1,000,000 + 64 × 100 =
    // 1,006,400.
    const storage::RecordCheck check = storage::check_sample_record(
        reinterpret_cast<const unsigned char *>(data), length, storage::expansion_limit(length));
    switch (check.fault) {
    case storage::RecordFault::none:
        return;
    case storage::RecordFault::too_short:
        raise(PyExc_EOFError, "marshal data too short");
    case storage::RecordFault::unknown_type:
        raise(PyExc_ValueError, "bad marshal data (unknown type code)");
    case storage::RecordFault::bad_size:
        raise(PyExc_ValueError, "bad marshal data (size out of range)");
    case storage::RecordFault::null_object:
        raise(PyExc_TypeError, "NULL object in marshal data for object");
    case storage::RecordFault::bad_reference:
        raise(PyExc_ValueError, "bad marshal data (invalid reference)");
    case storage::RecordFault::holds_itself:
        raise(PyExc_ValueError, "sample record holds itself");
    case storage::RecordFault::too_large:
        raise(PyExc_ValueError, "sample record too large once its shared parts are counted where they appear");
    // check.type holds the first foreign code found, so '{' gives "sample record holds a dict;
    // ...".
    case storage::RecordFault::foreign_type:
        raise(PyExc_ValueError, std::string("sample record holds ") + storage::foreign_type_name(check.type) +
                                    "; records hold only lists and tuples of numbers, texts and None");
    }
    // Reached only for a fault value that none of the cases above name.
    raise(PyExc_ValueError, "bad marshal data");
}

void check_sample_record(py::handle value) {
    if (PyBytes_Check(value.ptr())) {
        check_sample_record(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()));
        return;
    }
    Py_buffer view;
    // A TypeError means the object is not bytes-like, and marshal is left to refuse it; any other
    // error propagates.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    // The view is released whether the check raises or returns.
    try {
        check_sample_record(static_cast<const char *>(view.buf), view.len);
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
}

}  // namespace vorlan::tensors
