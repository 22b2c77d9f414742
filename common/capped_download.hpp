// Downloads held to a size cap and an overall deadline, for web bodies that are
// read whole into memory.
//
//   download::Limits limits{1LL << 30, 600.0, 30.0};
//   py::bytearray body = download::capped_get(url, limits);   // raises past a limit
//
// The body is streamed through requests (looked up at call time, so hosts and
// tests can replace requests.get). A body announced larger than the cap is
// refused before any of it is read; a body that grows past the cap while it is
// read, or a download that outlasts the deadline (the time spent waiting, as
// web::Deadline counts it), fails at the first read that shows it. Every read
// waits at most `timeout_seconds`, so the deadline is missed by at most one
// wait. The response is closed on every way out.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan {
namespace py = pybind11;

namespace download {

struct Limits {
    long long max_bytes;      // body size, checked against Content-Length and the bytes read
    double deadline_seconds;  // the whole download, connecting included
    double timeout_seconds;   // connecting, and each wait for data
};

// GET `url` (an error status raises requests' HTTPError); returns the decoded body.
// Over the cap: ValueError; past the deadline: TimeoutError.
py::bytearray capped_get(py::handle url, const Limits &limits);

}  // namespace download
}  // namespace vorlan
