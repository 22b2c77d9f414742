/*
 * Decompresses gzip and Zstandard data, and measures raw deflate output, while holding the total
 * to a byte cap. Each routine drives its library in steps. gunzip asks the gzip reader for at most
 * one output step per read, and unzstd feeds the decompressor fixed slices of input.
 * check_inflated_size asks zlib for at most one output step, counts it and drops it. The shared
 * append helper copies a chunk into the growing bytearray only when the new total stays within the
 * cap. Every refusal goes through refuse_over_cap, so all of them use one message.
 */
#include "common/bounded_decompression.hpp"
#include "common/host_operators.hpp"

#include "common/closing.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorlan::decompression {
namespace {

// One output step is 16 << 20 = 16777216 bytes: the most a single read or decompress call is asked
// to return.
constexpr long long kOutputStep = 16LL << 20;
// Zstandard expands one input byte into at most about 32 KiB, so one step of
// this much input stays near 128 MiB of output.
constexpr Py_ssize_t kZstdInputStep = 4096;

[[noreturn]] void over_cap(long long max_bytes) { refuse_over_cap("decompressed data", max_bytes); }

// Appends `chunk` to `out`, holding the total to `max_bytes`; returns the chunk's size.
Py_ssize_t append(py::bytearray &out, const py::object &chunk, long long max_bytes) {
    Py_buffer view;
    if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const Py_ssize_t size = view.len;
    const Py_ssize_t total = PyByteArray_GET_SIZE(out.ptr());
    // The cap is checked before the bytearray grows, so bytes past the cap are never copied in;
    // the buffer view is released on every exit.
    if (static_cast<long long>(total) + size > max_bytes) {
        PyBuffer_Release(&view);
        over_cap(max_bytes);
    }
    if (size > 0) {
        if (PyByteArray_Resize(out.ptr(), total + size) != 0) {
            PyBuffer_Release(&view);
            throw py::error_already_set();
        }
        std::memcpy(PyByteArray_AS_STRING(out.ptr()) + total, view.buf, static_cast<size_t>(size));
    }
    PyBuffer_Release(&view);
    return size;
}

}  // namespace

void refuse_over_cap(const char *what, long long max_bytes) {
    PyErr_SetString(PyExc_ValueError,
                    (std::string("the ") + what + " is larger than the cap of " + std::to_string(max_bytes) + " bytes")
                        .c_str());
    throw py::error_already_set();
}

py::bytearray gunzip(py::handle data, long long max_bytes) {
    py::object stream = host::import_from("io", "BytesIO")(data);
    py::object reader = host::import_from("gzip", "GzipFile")(py::arg("fileobj") = stream, py::arg("mode") = "rb");
    py::bytearray out;
    try {
        for (;;) {
            // Once the output reaches the cap, room is 0 and step is 1, so any further byte from
            // the reader trips the cap check in append.
            const long long room = max_bytes - PyByteArray_GET_SIZE(out.ptr());
            // One byte past the cap is enough to know the output goes past it.
            const long long step = std::min(kOutputStep, room + 1);
            // A read that returns no bytes means every gzip member has been read.
            if (append(out, reader.attr("read")(step), max_bytes) == 0) break;
        }
    } catch (...) {
        // On failure the reader is closed quietly, so an error from close cannot hide the one
        // already on its way.
        release_quietly(reader, "close");
        throw;
    }
    reader.attr("close")();
    return out;
}

py::bytearray unzstd(py::handle data, long long max_bytes) {
    py::object decompressor = host::import_from("zstandard", "ZstdDecompressor")().attr("decompressobj")();
    py::object decompress = decompressor.attr("decompress");
    // The memoryview lets each slice reach the decompressor without copying the input.
    py::memoryview input = py::memoryview(py::reinterpret_borrow<py::object>(data));
    const Py_ssize_t length = py::len(input);
    py::bytearray out;
    bool ended = false;
    // The loop stops at the first frame's end, so bytes after that frame are never fed in.
    for (Py_ssize_t offset = 0; offset < length && !ended; offset += kZstdInputStep) {
        const Py_ssize_t stop = std::min(length, offset + kZstdInputStep);
        append(out, decompress(input[py::slice(offset, stop, 1)]), max_bytes);
        ended = py::bool_(decompressor.attr("eof"));
    }
    // Input that runs out before the end mark, empty input included, is treated as a truncated
    // frame.
    if (!ended) {
        PyErr_SetString(PyExc_ValueError, "the Zstandard frame ends before its end mark");
        throw py::error_already_set();
    }
    return out;
}

void check_inflated_size(py::handle data, long long max_bytes) {
    const int window = host::import_from("zlib", "MAX_WBITS").cast<int>();
    // A negative window size makes zlib read raw deflate with no zlib or gzip header.
    py::object inflater = host::import_from("zlib", "decompressobj")(-window);
    py::object decompress = inflater.attr("decompress");
    py::object input = py::reinterpret_borrow<py::object>(data);
    long long total = 0;
    for (;;) {
        const long long room = max_bytes - total;
        // One byte past the cap is enough to know the output goes past it.
        const py::object chunk = decompress(input, std::min(kOutputStep, room + 1));
        total += static_cast<long long>(py::len(chunk));
        if (total > max_bytes) over_cap(max_bytes);
        // Input that zlib held back because of the output limit stays in unconsumed_tail; feeding
        // it back in continues the stream.
        input = inflater.attr("unconsumed_tail");
        // The check stops when no input is left or the stream's end has been reached.
        if (py::len(input) == 0 || py::bool_(inflater.attr("eof"))) return;
    }
}

}  // namespace vorlan::decompression
