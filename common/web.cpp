#include "common/web.hpp"

#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "common/closing.hpp"

namespace vorlan::web {

bool is_web_address(py::handle path) {
    py::object urlparse = host::import_from("urllib.parse", "urlparse");
    py::object scheme = urlparse(args::text(path)).attr("scheme");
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
    py::object value = response.attr("headers").attr("get")("content-length", 0);
    return host::to_int(value).cast<long long>();
}

py::object spool(py::handle response, Py_ssize_t chunk_size, const std::function<void(Py_ssize_t)> &on_chunk) {
    py::object file = host::import_from("tempfile", "TemporaryFile")();
    py::object write = file.attr("write");
    for (py::handle chunk : response.attr("iter_content")(py::arg("chunk_size") = chunk_size)) {
        write(chunk);
        const Py_ssize_t size = PyObject_Length(chunk.ptr());
        if (size < 0) throw py::error_already_set();
        if (on_chunk) on_chunk(size);
    }
    file.attr("seek")(0);
    return file;
}

py::object open_url(py::handle url_or_request, const Timeouts &wait) {
    py::object urlopen = host::import_from("urllib.request", "urlopen");
    py::object answer = urlopen(url_or_request, py::arg("timeout") = wait.connect);
    if (wait.read != wait.connect) {
        // http.client keeps the socket under fp.raw._sock; an answer of another
        // kind keeps the connect bound for its reads, which is still a bound.
        try {
            answer.attr("fp").attr("raw").attr("_sock").attr("settimeout")(wait.read);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
    return answer;
}

}  // namespace vorlan::web
