// Web requests that cannot hang for ever: connecting (and waiting for the
// answer's headers) is bounded by one time-out, every later read of the body
// by another.
//
//   py::object answer = web::open_url(py::str(url));            // a plain GET
//   py::object head = web::open_url(request_with_method_head);  // any urllib Request
//
// The host's urllib.request.urlopen is looked up at every call, so hosts and
// tests can replace it.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan {
namespace py = pybind11;

namespace web {

inline constexpr double kConnectTimeout = 10.0;  // seconds, until the headers have arrived
inline constexpr double kReadTimeout = 60.0;     // seconds, for each read of the body

// True when `text` begins with "http://" or "https://", in any letter case.
bool is_web_address(const py::handle &text);

// urllib.request.urlopen(target, timeout=connect), then the answer's socket is
// given the read time-out. An answer without a reachable socket keeps the
// connect time-out for its reads.
py::object open_url(const py::handle &target, double connect = kConnectTimeout, double read = kReadTimeout);

}  // namespace web
}  // namespace vorlan
