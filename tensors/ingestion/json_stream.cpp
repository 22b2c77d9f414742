// The items of a JSON dataset, local or on the web, parsed as they are read:
// the elements of the top-level array when the document starts with "[", else
// the elements of the array under its member "data". A UTF-8 byte-order mark
// in front of the document is passed over. Nothing is held but the current item.
#include "common/files.hpp"
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/lazy.hpp"
#include "common/web.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/progress.hpp"
#include "tensors/ingestion/dataset_progress.hpp"

#include <memory>
#include <string>

namespace vorlan::tensors {
namespace {

constexpr web::Timeouts kWait{10, 60};
// A web document that runs on this long without giving an item (or, at its
// start, without anything but blanks) is not a dataset: its body need not end,
// and the parser holds an unfinished item in memory.
constexpr long long kMaxWebWithoutItem = 16LL << 20;
constexpr Py_ssize_t kProbeBlock = 65536;

bool blank(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f';
}

// An open source: a local file, or a web answer whose body is read within the
// dataset's deadline.
struct Source {
    py::object handle;
    std::shared_ptr<web::Body> body;  // null for a local file

    py::object read(Py_ssize_t size) const { return body ? body->read(size) : handle.attr("read")(size); }
};

std::string read_bytes(const Source &source, Py_ssize_t size) {
    py::object data = source.read(size);
    char *buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) < 0) throw py::error_already_set();
    return std::string(buffer, static_cast<std::size_t>(length));
}

struct Probe {
    char first = 0;  // 0: the source holds only blanks
    bool byte_order_mark = false;
};

// Reads up to the first byte that is not blank; a byte-order mark at the very
// start counts as blank. A web source gives up after kMaxWebWithoutItem blanks.
Probe probe(const Source &source, bool web_source) {
    Probe found;
    std::string head = read_bytes(source, 3);
    long long read = static_cast<long long>(head.size());
    std::size_t at = 0;
    if (head == "\xEF\xBB\xBF") {
        found.byte_order_mark = true;
        at = 3;
    }
    while (true) {
        if (at >= head.size()) {
            if (web_source && read > kMaxWebWithoutItem) throw py::value_error("the web document holds only blanks");
            head = read_bytes(source, web_source ? kProbeBlock : 1);
            read += static_cast<long long>(head.size());
            at = 0;
            if (head.empty()) return found;
        }
        if (!blank(head[at])) {
            found.first = head[at];
            return found;
        }
        ++at;
    }
}

// Nesting depth of a JSON text read in pieces: brackets inside strings do not
// count. The parser's memory grows with the square of the depth, so a document
// nested deeper than kMaxDepth is refused before the parser reaches it.
constexpr int kMaxDepth = 1000;

struct DepthGuard {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;

    void scan(const char *data, Py_ssize_t size) {
        for (Py_ssize_t i = 0; i < size; ++i) {
            const char byte = data[i];
            if (in_string) {
                if (escaped) escaped = false;
                else if (byte == '\\') escaped = true;
                else if (byte == '"') in_string = false;
            } else if (byte == '"') {
                in_string = true;
            } else if (byte == '[' || byte == '{') {
                if (++depth > kMaxDepth) {
                    throw py::value_error("JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels");
                }
            } else if ((byte == ']' || byte == '}') && depth > 0) {
                --depth;
            }
        }
    }
};

// Read-through wrapper handed to the parser: checks the nesting and, with a
// bar, advances it by the bytes read; closing fills the bar to its total.
// `since_item` counts the bytes read since the last item was handed on; a
// web source may not run past kMaxWebWithoutItem of them.
py::object guarded_stream(Source stream, py::object bar_object, std::shared_ptr<long long> since_item,
                          bool web_source) {
    auto source = std::make_shared<Source>(std::move(stream));
    auto bar = std::make_shared<py::object>(std::move(bar_object));
    auto guard = std::make_shared<DepthGuard>();
    py::cpp_function read(
        [source, bar, guard, since_item, web_source](py::object size) {
            // A web body gives the parser what each wait brought, so the items
            // that came before a slow part are handed on without waiting for more.
            const Py_ssize_t wanted = size.is_none() ? -1 : size.cast<Py_ssize_t>();
            py::object data = source->body && wanted > 0 ? source->body->read_some(wanted) : source->read(wanted);
            char *bytes = nullptr;
            Py_ssize_t length = 0;
            if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &length) < 0) throw py::error_already_set();
            guard->scan(bytes, length);
            *since_item += length;
            if (web_source && *since_item > kMaxWebWithoutItem) {
                throw py::value_error("the web document runs on for 16 MiB without an item");
            }
            if (!bar->is_none()) bar->attr("update")(length);
            return data;
        },
        py::arg("size") = -1);
    py::cpp_function close([source, bar]() {
        if (!bar->is_none()) {
            bar->attr("n") = bar->attr("total");
            bar->attr("refresh")();
            bar->attr("close")();
        }
        return source->handle.attr("close")();
    });
    return dataset::file_like({{"read", read}, {"close", close}});
}

Generator<py::object> json_items(py::object self, py::object dataset_path, py::object progress) {
    const py::str path = args::text_strip(dataset_path);
    const bool show = progress_wanted(progress);
    const bool web_source = web::is_web_address(path);
    // Both openings of a web document and all their reads share one deadline.
    auto deadline = std::make_shared<web::Deadline>(web::kDownloadDeadline);
    auto open_source = [&]() -> Source {
        if (!web_source) return Source{files::open_regular(path, "rb"), nullptr};
        py::object answer = deadline->wait([&] { return web::open_url(path, kWait); });
        return Source{answer, std::make_shared<web::Body>(web::Body::of_answer(answer, deadline))};
    };

    const Source probe_source = open_source();
    const Probe found = probe(probe_source, web_source);
    probe_source.handle.attr("close")();
    const char *prefix = found.first == '[' ? "item" : "data.item";

    Source main_source = open_source();
    py::object bar = py::none();
    if (show) {
        py::object total_size = py::int_(0);
        if (web_source) {
            py::object length = main_source.handle.attr("headers").attr("get")("Content-Length");
            if (!length.is_none()) total_size = host::steal(PyNumber_Long(length.ptr()));
        } else {
            total_size = host::import_from("os.path", "getsize")(path);
        }
        bar = dataset::byte_bar(total_size, dataset::terminal_width(), true);
    }
    auto since_item = std::make_shared<long long>(0);
    py::object active = guarded_stream(main_source, bar, since_item, web_source);
    if (found.byte_order_mark) active.attr("read")(3);

    py::object items = host::import_from("ijson", "items")(active, prefix);
    for (py::handle item : items) {
        *since_item = 0;
        co_yield py::reinterpret_borrow<py::object>(item);
    }
    active.attr("close")();
}

}  // namespace

py::object stream_json_records(py::object self, py::object dataset_path, py::object progress) {
    return make_lazy(json_items(self, dataset_path, progress),
                     [self](py::error_already_set &error) -> std::optional<py::object> {
                         report_failure(self, method::kStreamJsonRecords, error);
                         // no further item; the end of the stream carries an empty mapping
                         py::object end = host::steal(PyObject_CallOneArg(PyExc_StopIteration, py::dict().ptr()));
                         PyErr_SetObject(PyExc_StopIteration, end.ptr());
                         return std::nullopt;
                     });
}

}  // namespace vorlan::tensors
