/*
 * Downloads for the kit: get opens a streamed requests response and open_url a urllib answer, and
 * Body reads either one in chunks through a shared Deadline, preferring read1, then read, then
 * iter_content. read_some marks the body ended at its first None or empty chunk and gives empty
 * bytes from then on. read joins chunks up to a size, and spool copies the whole body into a
 * temporary file.
 */
#include "common/web.hpp"

#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "common/closing.hpp"
#include "common/probe.hpp"

#include <cstdio>

namespace vorlan::web {
namespace {

// Chunk asked for when a read wants everything (negative size): 65536 bytes.
constexpr Py_ssize_t kFallbackChunk = 1 << 16;

// The length of a chunk of bytes (or of any object with a length).
Py_ssize_t length_of(py::handle chunk) {
    const Py_ssize_t size = PyObject_Length(chunk.ptr());
    // PyObject_Length gives -1 with a Python error set when the object has no length.
    if (size < 0) throw py::error_already_set();
    return size;
}

}  // namespace

double Deadline::now() const { return host::import_from("time", "monotonic")().cast<double>(); }

void Deadline::check() const {
    // Spent time equal to the limit still passes; only going past it raises TimeoutError.
    if (spent_ <= limit_) return;
    char text[96];
    std::snprintf(text, sizeof text, "the download took longer than %g seconds", limit_);
    PyErr_SetString(PyExc_TimeoutError, text);
    throw py::error_already_set();
}

Body Body::of_answer(py::object answer, std::shared_ptr<Deadline> deadline) {
    Body body(std::move(deadline));
    body.read1_ = probe::attr_or(answer, "read1", py::none());
    // read is kept only when read1 is missing.
    if (body.read1_.is_none()) body.read_ = answer.attr("read");
    return body;
}

Body Body::of_response(py::object response, std::shared_ptr<Deadline> deadline, Py_ssize_t fallback_chunk) {
    Body body(std::move(deadline));
    body.read1_ = probe::attr_or(response.attr("raw"), "read1", py::none());
    // Makes each read1 pass decode_content=True, so the raw urllib3 stream yields decoded bytes.
    body.decoded_ = true;
    if (body.read1_.is_none()) {
        // Without read1 on the raw stream, iter_content chunks of fallback_chunk bytes serve as
        // the source.
        body.chunks_ = py::iter(response.attr("iter_content")(py::arg("chunk_size") = fallback_chunk));
    }
    return body;
}

py::object Body::read_some(Py_ssize_t size) {
    if (ended_ || size == 0) return py::bytes("");  // a read of nothing asks for no wait
    py::object chunk = deadline_->wait([&]() -> py::object {
        if (!read1_.is_none()) {
            return decoded_ ? read1_(size, py::arg("decode_content") = true) : read1_(size);
        }
        if (!read_.is_none()) return read_(size);
        // iter_content gives no empty chunk but at the end of the body
        for (;;) {
            PyObject *next = PyIter_Next(chunks_.ptr());
            if (!next) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::bytes("");
            }
            py::object found = py::reinterpret_steal<py::object>(next);
            if (length_of(found) > 0) return found;
        }
    });
    // Once ended_ is set, later calls return at the first line without touching the source again.
    if (chunk.is_none() || length_of(chunk) == 0) {
        ended_ = true;
        return py::bytes("");
    }
    return chunk;
}

py::object Body::read(Py_ssize_t size) {
    // Example: read(100) whose first chunk has 40 bytes asks for 60 more and stops at 100. A
    // negative size reads 65536-byte chunks until the body ends.
    py::object first = read_some(size < 0 ? kFallbackChunk : size);
    Py_ssize_t held = length_of(first);
    // An empty first chunk, or one already the full size, is returned without joining.
    if (held == 0 || held == size) return first;
    py::list parts;
    parts.append(first);
    while (size < 0 || held < size) {
        py::object chunk = read_some(size < 0 ? kFallbackChunk : size - held);
        const Py_ssize_t got = length_of(chunk);
        if (got == 0) break;
        parts.append(chunk);
        held += got;
    }
    return py::bytes("").attr("join")(parts);
}

bool is_web_address(py::handle path) {
    py::object urlparse = host::import_from("urllib.parse", "urlparse");
    py::object scheme = urlparse(args::text(path)).attr("scheme");
    // Only http and https count as web addresses; file or ftp do not.
    return scheme.equal(py::str("http")) || scheme.equal(py::str("https"));
}

py::object get(py::handle url, const Timeouts &wait, bool check_status) {
    py::object requests_get = host::import_from("requests", "get");
    py::object response =
        requests_get(url, py::arg("stream") = true, py::arg("timeout") = py::make_tuple(wait.connect, wait.read));
    if (check_status) {
        try {
            response.attr("raise_for_status")();
        } catch (...) {
            release_quietly(response, "close");  // an error page is not kept open
            throw;
        }
    }
    return response;
}

long long content_length(py::handle response) {
    // A missing header gives 0, so an unknown length reads as zero.
    py::object value = response.attr("headers").attr("get")("content-length", 0);
    return host::to_int(value).cast<long long>();
}

py::object spool(Body &body, Py_ssize_t chunk_size, const std::function<void(Py_ssize_t)> &on_chunk) {
    py::object file = host::import_from("tempfile", "TemporaryFile")();
    py::object write = file.attr("write");
    for (;;) {
        py::object chunk = body.read_some(chunk_size);
        const Py_ssize_t size = length_of(chunk);
        if (size == 0) break;
        write(chunk);
        if (on_chunk) on_chunk(size);
    }
    // Rewound so the caller reads the spooled body from its start.
    file.attr("seek")(0);
    return file;
}

py::object open_url(py::handle url_or_request, const Timeouts &wait) {
    py::object urlopen = host::import_from("urllib.request", "urlopen");
    py::object answer = urlopen(url_or_request, py::arg("timeout") = wait.connect);
    // urlopen's single timeout also bounds reads, so the socket is changed only when the read
    // bound differs.
    if (wait.read != wait.connect) {
        // http.client keeps the socket under fp.raw._sock; an answer of another
        // kind keeps the connect bound for its reads, which is still a bound.
        try {
            answer.attr("fp").attr("raw").attr("_sock").attr("settimeout")(wait.read);
        } catch (py::error_already_set &error) {
            // Any Exception (a missing attribute) is ignored; a KeyboardInterrupt or other
            // BaseException still propagates.
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
    return answer;
}

}  // namespace vorlan::web
