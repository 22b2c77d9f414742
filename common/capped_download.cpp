/*
 * Implements capped_get. The GET waits under a deadline that the body reader made afterwards
 * shares, so connecting and reading count against one limit. read_capped raises on an error status
 * and refuses a Content-Length above the cap before reading anything. It then reads the body in
 * one-MiB pieces and checks the running total before each copy, so the bytearray never holds more
 * than the cap. The response is released quietly however the read ends.
 */
#include "common/capped_download.hpp"

#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "common/web.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace vorlan::download {
namespace {

// 1 << 20 bytes, one MiB per read.
constexpr Py_ssize_t kReadSize = 1 << 20;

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
    // The header is parsed as int() parses stripped text; a value int() rejects, such as "12abc",
    // counts as absent instead of failing the download.
    PyObject *number = PyNumber_Long(py::str(header).attr("strip")().ptr());
    if (!number) {
        PyErr_Clear();
        return -1;
    }
    int overflow = 0;
    const long long length = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    // A length too large for long long becomes INT64_MAX, which is above any cap, so the body is
    // refused.
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0 || (length == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return -1;
    }
    return length;
}

py::bytearray read_capped(const py::object &response, const Limits &limits, web::Body &reader) {
    // The status is checked first, so an error response raises HTTPError even when its body would
    // be over the cap.
    response.attr("raise_for_status")();
    if (announced_length(response) > limits.max_bytes) over_cap(limits.max_bytes);

    py::bytearray body;
    long long total = 0;
    for (;;) {
        py::object chunk = reader.read_some(kReadSize);
        Py_buffer view;
        if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        const Py_ssize_t size = view.len;
        // An empty chunk marks the end of the body.
        if (size == 0) {
            PyBuffer_Release(&view);
            break;
        }
        // With a 100-byte cap and 90 bytes held, a 20-byte chunk raises before any of it is
        // copied.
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
    // The deadline is shared so that the body reader made below counts against the same deadline
    // as the connecting call.
    auto deadline = std::make_shared<web::Deadline>(limits.deadline_seconds);
    py::object get = host::import_from("requests", "get");
    py::object response = deadline->wait(
        [&] { return get(url, py::arg("stream") = true, py::arg("timeout") = limits.timeout_seconds); });
    // Closed however the download ends; a failing close changes nothing, an
    // interrupt from it passes.
    return releasing_quietly(response, "close", [&] {
        web::Body reader = web::Body::of_response(response, deadline);
        return read_capped(response, limits, reader);
    });
}

}  // namespace vorlan::download
