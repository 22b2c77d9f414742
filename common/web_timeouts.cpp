#include "common/web_timeouts.hpp"

#include <string>

namespace vorlan::web {

bool is_web_address(const py::handle &text) {
    const py::object lowered = py::reinterpret_borrow<py::object>(text).attr("lower")();
    return py::cast<bool>(lowered.attr("startswith")(py::make_tuple("http://", "https://")));
}

py::object open_url(const py::handle &target, double connect, double read) {
    py::object urlopen = py::module_::import("urllib.request").attr("urlopen");
    py::object answer = urlopen(target, py::arg("timeout") = connect);
    // http.client keeps the connection's socket under fp.raw._sock; when any
    // link is missing (another opener, a data: answer) the answer is left as is.
    try {
        py::object fp = py::getattr(answer, "fp", py::none());
        py::object raw = fp.is_none() ? py::none() : py::getattr(fp, "raw", py::none());
        py::object sock = raw.is_none() ? py::none() : py::getattr(raw, "_sock", py::none());
        if (!sock.is_none() && py::hasattr(sock, "settimeout")) sock.attr("settimeout")(read);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            answer.attr("close")();
            throw;
        }
    }
    return answer;
}

}  // namespace vorlan::web
