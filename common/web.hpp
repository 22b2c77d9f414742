// Web requests with a bounded wait, made through the host's HTTP libraries
// (requests and urllib.request), looked up at every call so that hosts and
// tests can replace them.
//
//   const web::Timeouts wait{10, 60};                  // seconds: connect, each read
//   if (web::is_web_address(path)) {
//       py::object response = web::get(path, wait);    // streamed; an error status raises
//       long long total = web::content_length(response);
//       py::object body = web::spool(response, 8192, [&](Py_ssize_t n) { bar_update(n); });
//       // body: an unnamed temporary file at position 0, gone once closed or dropped
//   }
//   py::object answer = web::open_url(request, wait);   // urllib; status >= 400 raises
//
// A stalled server therefore ends in the library's time-out error, which the
// caller handles like any other failure.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vorlan {
namespace py = pybind11;

namespace web {

struct Timeouts {
    double connect = 10.0;  // to open the connection
    double read = 60.0;     // for each read of the answer
};

// Whether urlparse(str(path)).scheme is "http" or "https" (the parser lower-cases it).
bool is_web_address(py::handle path);

// requests.get(url, stream=True, timeout=(connect, read)); with `check_status`
// an answer with an error status raises requests' HTTPError.
py::object get(py::handle url, const Timeouts &wait, bool check_status = true);

// int(response.headers.get("content-length", 0)); a value that is not a whole
// number raises ValueError.
long long content_length(py::handle response);

// Copies the body of a streamed requests answer, chunk by chunk, into an
// unnamed temporary file and returns that file rewound. `on_chunk` receives
// each chunk's size after the chunk was written.
py::object spool(py::handle response, Py_ssize_t chunk_size, const std::function<void(Py_ssize_t)> &on_chunk = {});

// urllib.request.urlopen(url_or_request, timeout=connect); the answer's socket
// then waits at most `read` seconds for each read. (urlopen has one time-out
// for both; the read bound is set on the open socket where the answer exposes it.)
py::object open_url(py::handle url_or_request, const Timeouts &wait);

}  // namespace web
}  // namespace vorlan
