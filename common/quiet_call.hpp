// Clean-up calls that must not disturb the failure already on its way:
//
//   catch (...) { quiet_call(file, "close"); throw; }
//   QuietCallAtExit release(capture, "release");   // capture.release() however the scope ends
//
// Calls object.method(*args); whatever it raises is dropped, and an error the
// interpreter already held is put back as it was.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan {
namespace py = pybind11;

template <class... Args>
void quiet_call(py::handle object, const char *method, Args &&...args) noexcept {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    try {
        object.attr(method)(std::forward<Args>(args)...);
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

// Calls object.method() quietly when the scope ends, by return or by error.
// The caller keeps `object` alive for the whole scope.
class QuietCallAtExit {
public:
    QuietCallAtExit(py::handle object, const char *method) : object_(object), method_(method) {}
    ~QuietCallAtExit() { quiet_call(object_, method_); }
    QuietCallAtExit(const QuietCallAtExit &) = delete;
    QuietCallAtExit &operator=(const QuietCallAtExit &) = delete;

private:
    py::handle object_;
    const char *method_;
};

}  // namespace vorlan
