// The error the interpreter holds, kept aside while other code runs and put
// back as it was:
//
//   PendingError pending;   // the indicator is clear from here
//   ...                     // code that may raise and clear errors of its own
//   pending.restore();      // (or at the end of the scope)
//
// Uses the single-object form the interpreter offers from 3.12 and the
// type/value/traceback triple before.
#pragma once

#include <Python.h>

namespace vorlan {

class PendingError {
public:
    PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &trace_);
#endif
    }
    ~PendingError() { restore(); }
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;

    // Puts the kept error back, replacing whatever the indicator holds; later
    // calls do nothing.
    void restore() noexcept {
        if (done_) return;
        done_ = true;
#if PY_VERSION_HEX >= 0x030C0000
        if (value_) PyErr_SetRaisedException(value_);
#else
        if (type_) PyErr_Restore(type_, value_, trace_);
#endif
    }
    // Drops the kept error (for a newer one that takes its place).
    void drop() noexcept {
        if (done_) return;
        done_ = true;
#if PY_VERSION_HEX < 0x030C0000
        Py_XDECREF(type_);
        Py_XDECREF(trace_);
#endif
        Py_XDECREF(value_);
    }

private:
    bool done_ = false;
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_ = nullptr;
    PyObject *trace_ = nullptr;
#endif
    PyObject *value_ = nullptr;
};

}  // namespace vorlan
