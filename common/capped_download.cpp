#include "common/capped_download.hpp"

#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "common/probe.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace vorlan::download {
namespace {

constexpr Py_ssize_t kReadSize = 1 << 20;
constexpr Py_ssize_t kFallbackChunk = 1 << 16;

[[noreturn]] void fail(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

[[noreturn]] void over_cap(long long max_bytes) {
    fail(PyExc_ValueError, "the body is larger than the download cap of " + std::to_string(max_bytes) + " bytes");
}

// The Content-Length header as a number, or -1 when it is absent or not a number.
long long announced_length(const py::object &response) {
    py::object header = response.attr("headers").attr("get")("Content-Length");
    if (header.is_none()) return -1;
    PyObject *number = PyNumber_Long(py::str(header).attr("strip")().ptr());
    if (!number) {
        PyErr_Clear();
        return -1;
    }
    int overflow = 0;
    const long long length = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0 || (length == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return -1;
    }
    return length;
}

template <class Deadline>
py::bytearray read_capped(const py::object &response, const Limits &limits, Deadline &check_deadline) {
    response.attr("raise_for_status")();
    if (announced_length(response) > limits.max_bytes) over_cap(limits.max_bytes);

    // read1 returns what one wait brought, so the deadline is looked at between
    // waits; a response without it (an older urllib3) is read in small chunks.
    py::object read1 = probe::attr_or(response.attr("raw"), "read1", py::none());
    py::object chunks = read1.is_none() ? py::object(py::iter(response.attr("iter_content")(kFallbackChunk)))
                                        : py::object(py::none());
    py::bytearray body;
    long long total = 0;
    for (;;) {
        check_deadline();
        py::object chunk;
        if (!read1.is_none()) {
            chunk = read1(kReadSize, py::arg("decode_content") = true);
        } else {
            PyObject *next = PyIter_Next(chunks.ptr());
            if (!next && PyErr_Occurred()) throw py::error_already_set();
            chunk = py::reinterpret_steal<py::object>(next ? next : Py_NewRef(Py_None));
        }
        if (chunk.is_none()) break;
        Py_buffer view;
        if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        const Py_ssize_t size = view.len;
        if (size == 0) {
            PyBuffer_Release(&view);
            if (read1.is_none()) continue;
            break;
        }
        if (total + size > limits.max_bytes) {
            PyBuffer_Release(&view);
            over_cap(limits.max_bytes);
        }
        if (PyByteArray_Resize(body.ptr(), static_cast<Py_ssize_t>(total + size)) != 0) {
            PyBuffer_Release(&view);
            throw py::error_already_set();
        }
        std::memcpy(PyByteArray_AS_STRING(body.ptr()) + total, view.buf, static_cast<size_t>(size));
        PyBuffer_Release(&view);
        total += size;
    }
    return body;
}

}  // namespace

py::bytearray capped_get(py::handle url, const Limits &limits) {
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    auto check_deadline = [&] {
        if (std::chrono::duration<double>(clock::now() - start).count() > limits.deadline_seconds) {
            char text[96];
            std::snprintf(text, sizeof text, "the download took longer than %g seconds", limits.deadline_seconds);
            fail(PyExc_TimeoutError, text);
        }
    };

    py::object get = host::import_from("requests", "get");
    py::object response = get(url, py::arg("stream") = true, py::arg("timeout") = limits.timeout_seconds);
    // Closed however the download ends; a failing close changes nothing, an
    // interrupt from it passes.
    return releasing_quietly(response, "close", [&] { return read_capped(response, limits, check_deadline); });
}

}  // namespace vorlan::download
