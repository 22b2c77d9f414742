// Whether a dataset can be reached: a web address (http or https with a host)
// answers a HEAD, or failing that a GET, with a status from 200 to 399 within
// 10 seconds per request; anything else must exist in the file system (file or
// directory). No body is read and no answer stays open.
#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "common/web.hpp"
#include "common/closing.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"

namespace vorlan::tensors {
namespace {

constexpr web::Timeouts kWait{10, 10};

// One request; raises what building, opening or reading the status raises.
bool answers(const py::object &request_class, const py::object &urlopen, const py::str &url, const char *method) {
    py::object request = request_class(url, py::arg("method") = method);
    py::object response = urlopen(request, py::arg("timeout") = kWait.connect);
    return closing(response, [&] {
        py::object status = response.attr("status");
        return status >= py::int_(200) && status < py::int_(400);
    });
}

}  // namespace

py::object is_valid_dataset_path(py::object self, py::object dataset_path) {
    return guarded(
        self, method::kIsValidDatasetPath,
        [&]() -> py::object {
            py::object exists = host::import_from("os.path", "exists");
            py::object urlparse = host::import_from("urllib.parse", "urlparse");
            py::object request_class = host::import_from("urllib.request", "Request");
            py::object urlopen = host::import_from("urllib.request", "urlopen");
            if (dataset_path.is_none()) return py::bool_(false);
            const py::str path = args::text_strip(dataset_path);
            if (py::len(path) == 0) return py::bool_(false);

            py::object parsed = urlparse(path);
            py::object scheme = parsed.attr("scheme");
            const bool web_address = (scheme.equal(py::str("http")) || scheme.equal(py::str("https"))) &&
                                     args::truth(parsed.attr("netloc"));
            if (!web_address) return py::bool_(args::truth(exists(path)));

            for (const char *method : {"HEAD", "GET"}) {
                try {
                    return py::bool_(answers(request_class, urlopen, path, method));
                } catch (py::error_already_set &error) {
                    // a refused HEAD leads to the GET; a refused GET means unreachable
                    if (!error.matches(PyExc_Exception)) throw;
                }
            }
            return py::bool_(false);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::tensors
