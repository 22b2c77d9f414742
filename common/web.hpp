// Web requests with a bounded wait, made through the host's HTTP libraries
// (requests and urllib.request), looked up at every call so that hosts and
// tests can replace them.
//
//   const web::Timeouts wait{10, 60};                  // seconds: connect, each read
//   if (web::is_web_address(path)) {
//       py::object response = web::get(path, wait);    // streamed; an error status raises
//       long long total = web::content_length(response);
//       web::Body body = web::Body::of_response(response, deadline);
//       py::object file = web::spool(body, 8192, [&](Py_ssize_t n) { bar_update(n); });
//       // file: an unnamed temporary file at position 0, gone once closed or dropped
//   }
//   py::object answer = web::open_url(request, wait);   // urllib; status >= 400 raises
//
// A stalled server therefore ends in the library's time-out error, which the
// caller handles like any other failure. A server that keeps every wait short
// but never ends (a byte now and then) is held to an overall deadline: a body
// is read one wait at a time, each wait counted against it.
//
//   auto deadline = std::make_shared<web::Deadline>(web::kDownloadDeadline);
//   py::object answer = deadline->wait([&] { return web::open_url(path, wait); });
//   web::Body body = web::Body::of_answer(answer, deadline);   // urllib; of_response for requests
//   py::object block = body.read(65536);      // 65536 bytes, fewer only at the end
//   py::object chunk = body.read_some(8192);  // what one wait brought; empty at the end
#pragma once

#include "common/threading.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

namespace vorlan {
namespace py = pybind11;

namespace web {

struct Timeouts {
    double connect = 10.0;  // to open the connection
    double read = 60.0;     // for each read of the answer
};

// The overall bound on one download (an attachment, a dataset), beside the
// bound on each wait: 10 minutes.
inline constexpr double kDownloadDeadline = 600.0;

// The time spent waiting for web answers, held to a limit. The clock is the
// host's time.monotonic, looked up at every reading, so that a host or a test
// that runs its own clock is the one followed.
class Deadline {
public:
    explicit Deadline(double seconds) : limit_(seconds) {}

    // TimeoutError "the download took longer than <limit> seconds" once the
    // time spent has passed the limit.
    void check() const;

    // Runs one wait (a request, one read of a body) after check(), adding its
    // duration to the time spent; the limit is passed by at most one wait. A
    // wait that fails ends the download, so its time is not counted. Other
    // answers of the process run meanwhile (the answering turn is set aside).
    template <class Wait>
    py::object wait(Wait &&body) {
        check();
        const double started = now();
        py::object result;
        {
            threading::TurnSetAside aside;
            result = body();
            aside.take_back();
        }
        spent_ += now() - started;
        return result;
    }

private:
    double now() const;
    double limit_;
    double spent_ = 0.0;
};

// The body of a web answer, read one wait at a time, each wait counted against
// the deadline. urllib's answer is read by its read1 and requests' response by
// raw.read1 with the content decoded; an answer without read1 falls back to
// read(size) and a response to iter_content(chunk_size=`fallback_chunk`), whose
// calls may wait more than once.
class Body {
public:
    static Body of_answer(py::object answer, std::shared_ptr<Deadline> deadline);
    static Body of_response(py::object response, std::shared_ptr<Deadline> deadline,
                            Py_ssize_t fallback_chunk = 1 << 16);

    // At most `size` bytes: what one wait brought; empty only at the end (or
    // for a size of 0).
    py::object read_some(Py_ssize_t size);
    // `size` bytes, fewer only at the end; a negative size reads to the end.
    py::object read(Py_ssize_t size);

private:
    explicit Body(std::shared_ptr<Deadline> deadline) : deadline_(std::move(deadline)) {}
    std::shared_ptr<Deadline> deadline_;
    py::object read1_ = py::none();   // read1(size) or read1(size, decode_content=True)
    bool decoded_ = false;            // read1 takes decode_content
    py::object read_ = py::none();    // an answer's read(size), where it has no read1
    py::object chunks_ = py::none();  // a response's iter_content, where raw has no read1
    bool ended_ = false;
};

// Whether urlparse(str(path)).scheme is "http" or "https" (the parser lower-cases it).
bool is_web_address(py::handle path);

// requests.get(url, stream=True, timeout=(connect, read)); with `check_status`
// an answer with an error status raises requests' HTTPError.
py::object get(py::handle url, const Timeouts &wait, bool check_status = true);

// int(response.headers.get("content-length", 0)); a value that is not a whole
// number raises ValueError.
long long content_length(py::handle response);

// Copies a body, chunk by chunk, into an unnamed temporary file and returns
// that file rewound. `on_chunk` receives each chunk's size after the chunk was
// written.
py::object spool(Body &body, Py_ssize_t chunk_size, const std::function<void(Py_ssize_t)> &on_chunk = {});

// urllib.request.urlopen(url_or_request, timeout=connect); the answer's socket
// then waits at most `read` seconds for each read. (urlopen has one time-out
// for both; the read bound is set on the open socket where the answer exposes it.)
py::object open_url(py::handle url_or_request, const Timeouts &wait);

}  // namespace web
}  // namespace vorlan
