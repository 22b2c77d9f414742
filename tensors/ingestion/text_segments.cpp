// The text segment stream: a plain-text or Markdown source, local or on the
// web, read in chunks and cut into stripped, non-empty segments while it is
// still being read. Cut at an end tag, or else by lines, then by sentences
// ending in ".", "!" and ";": a way of cutting is given up, and the source read
// again from its start by the next one, as soon as one of its pieces covers all
// but 64 bytes of the source. Bullet lines are grouped, fenced code blocks kept
// whole, and every read starts without the source's byte-order mark.
#include "common/args.hpp"
#include "common/lazy.hpp"
#include "common/web.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/ingestion/reported_stream.hpp"
#include "tensors/ingestion/text_segments_core.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/progress.hpp"
#include "tensors/ingestion/dataset_progress.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlan::tensors {
namespace {

constexpr long long kChunkSize = 65536;
constexpr long long kSmallDiffThreshold = 64;
constexpr const char *kByteOrderMark = "\xEF\xBB\xBF";
constexpr web::Timeouts kWait{10, 60};  // seconds: connecting, each read of the body
// A web text that runs on this long without being cut is not a dataset: its
// body need not end, and the text not cut yet is held in memory.
constexpr std::size_t kMaxWebUncut = std::size_t(64) << 20;

// Raised by a segmenter to give its way of cutting up; only the mode loop catches it.
struct ModeSwitchRequired : std::exception {};

struct Run {
    py::str dataset_path;
    bool is_web_source = false;
    long long bytes_consumed = 0;
    std::optional<long long> total_size;  // nothing: the size is unknown
    py::object bar = py::none();
    // Every opening of a web source in one stream, and all their reads, share it.
    std::shared_ptr<web::Deadline> deadline = std::make_shared<web::Deadline>(web::kDownloadDeadline);

    bool total_truthy() const { return total_size && *total_size != 0; }
    // Refuses more text held back than a web source may make us hold.
    void check_uncut(std::size_t held) const {
        if (is_web_source && held > kMaxWebUncut) throw py::value_error("a segment of the web text is longer than 64 MiB");
    }
};
using RunPtr = std::shared_ptr<Run>;

std::string to_utf8(const py::handle &text) { return args::utf8(text); }

// "http://" or "https://" at the start, in any letter case.
bool is_web_address(const py::str &path) {
    return py::cast<bool>(path.attr("lower")().attr("startswith")(py::make_tuple("http://", "https://")));
}

py::str from_utf8(const std::string &text) {
    return host::steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

// A Content-Length that is a whole number of bytes, else nothing.
std::optional<long long> whole_number(const py::handle &header) {
    try {
        const py::object number = host::import_from("builtins", "int")(header);
        const long long value = number.cast<long long>();
        if (value >= 0) return value;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    } catch (const py::cast_error &) {
    }
    return std::nullopt;
}

std::optional<long long> get_total_size(const Run &run) {
    if (!run.is_web_source) {
        py::object status = host::import_from("os", "stat")(run.dataset_path);
        if (!host::import_from("stat", "S_ISREG")(status.attr("st_mode")).cast<bool>()) {
            throw py::value_error("not a regular file: '" + py::cast<std::string>(run.dataset_path) + "'");
        }
        return status.attr("st_size").cast<long long>();
    }
    // A refused or failed HEAD request leaves the size unknown: the GET decides.
    try {
        py::object request =
            host::import_from("urllib.request", "Request")(run.dataset_path, py::arg("method") = "HEAD");
        py::object answer = web::open_url(request, kWait);
        return closing(answer, [&] {
            std::optional<long long> size;
            py::object header = answer.attr("headers").attr("get")("Content-Length");
            if (!header.is_none()) size = whole_number(header);
            return size;
        });
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return std::nullopt;
}

void update_progress(const Run &run) {
    if (run.bar.is_none()) return;
    const long long position =
        run.total_truthy() ? std::min(run.bytes_consumed, *run.total_size) : run.bytes_consumed;
    run.bar.attr("n") = position;
    run.bar.attr("refresh")();
}

bool is_segment_near_total(const Run &run, std::size_t segment_byte_length) {
    if (!run.total_truthy()) return false;
    const long long length = static_cast<long long>(segment_byte_length);
    if (length >= *run.total_size) return true;
    return *run.total_size - length <= kSmallDiffThreshold;
}

// An open source, closed on every way out of the segmenter that holds it.
class Source {
public:
    explicit Source(const Run &run) {
        if (run.is_web_source) {
            object_ = run.deadline->wait([&] { return web::open_url(run.dataset_path, kWait); });
            body_ = std::make_shared<web::Body>(web::Body::of_answer(object_, run.deadline));
        } else {
            object_ = host::import_from("builtins", "open")(run.dataset_path, "rb");
        }
    }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    // A segmenter that reads to the end closes here, so that whatever the
    // close raises (an interrupt above all) reaches the caller.
    void close() {
        const py::object open = std::exchange(object_, py::none());
        if (!open.is_none()) open.attr("close")();
    }
    // Left on an error or by a consumer that stopped early: a destructor
    // cannot raise, so the close is quiet here.
    ~Source() {
        if (object_.is_none()) return;
        py::error_scope keep;  // an error being raised stays the error
        try {
            object_.attr("close")();
        } catch (...) {
        }
    }
    // Reads of up to `size` bytes, empty only at the end. A web body gives what
    // each wait brought, so the text that came before a slow part is cut and
    // handed on without waiting for more, and every wait counts against the
    // deadline.
    std::function<py::object(Py_ssize_t)> reader() const {
        if (body_) return [body = body_](Py_ssize_t size) { return body->read_some(size); };
        return [read = py::object(object_.attr("read"))](Py_ssize_t size) { return read(size); };
    }

private:
    py::object object_;
    std::shared_ptr<web::Body> body_;  // a web source's body
};

// Decoded text of the source, chunk by chunk (UTF-8, malformed bytes dropped).
Generator<std::string> read_text_chunks(RunPtr run, std::function<py::object(Py_ssize_t)> read) {
    py::object decoder = host::import_from("codecs", "getincrementaldecoder")("utf-8")("ignore");
    bool at_start = true;  // no character has come yet: a byte-order mark may still be first
    auto text_of = [&](const py::object &decoded) {
        std::string text = to_utf8(decoded);
        if (at_start && !text.empty()) {
            at_start = false;
            if (text.starts_with(kByteOrderMark)) text.erase(0, 3);
        }
        return text;
    };
    while (true) {
        py::object chunk = read(kChunkSize);
        const Py_ssize_t size = PyObject_Length(chunk.ptr());
        if (size < 0) throw py::error_already_set();
        if (size == 0) break;
        run->bytes_consumed += size;
        update_progress(*run);
        co_yield text_of(decoder.attr("decode")(chunk));
    }
    std::string rest = text_of(decoder.attr("decode")(py::bytes(""), true));
    if (!rest.empty()) co_yield rest;
}

std::string join(const std::vector<std::string> &parts, std::string_view joiner) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += joiner;
        joined += parts[i];
    }
    return joined;
}

// Cuts at every `separator` (dropped) and groups bullet lines into one block.
Generator<std::string> raw_line_segments(RunPtr run, std::string separator, bool allow_mode_switch) {
    Source source(*run);
    Generator<std::string> chunks = read_text_chunks(run, source.reader());
    std::string buffer;
    std::size_t start = 0;        // the text not cut yet begins here
    std::size_t search_from = 0;  // no separator begins between start and here
    std::vector<std::string> pending_bullet_lines;
    std::size_t pending_bytes = 0;  // held in the bullet lines not delivered yet
    while (std::optional<std::string> chunk = chunks.next()) {
        buffer += *chunk;
        while (true) {
            const std::size_t at = buffer.find(separator, std::max(start, search_from));
            if (at == std::string::npos) {
                if (buffer.size() + 1 > separator.size()) {
                    search_from = std::max(start, buffer.size() + 1 - separator.size());
                }
                break;
            }
            std::string line = buffer.substr(start, at - start);
            start = search_from = at + separator.size();
            if (allow_mode_switch && is_segment_near_total(*run, line.size())) throw ModeSwitchRequired();
            const std::string_view stripped = segments::strip(line);
            if (segments::is_bullet(stripped)) {
                pending_bullet_lines.emplace_back(stripped);
                pending_bytes += stripped.size() + 1;
                run->check_uncut(pending_bytes);
                continue;
            }
            if (!pending_bullet_lines.empty()) {
                std::string block = join(pending_bullet_lines, "\n");
                pending_bullet_lines.clear();
                pending_bytes = 0;
                co_yield block;
            }
            co_yield line;
        }
        run->check_uncut(buffer.size() - start);
        if (start > 0 && start * 2 >= buffer.size()) {
            buffer.erase(0, start);
            search_from -= start;
            start = 0;
        }
    }
    std::string remainder = buffer.substr(start);
    if (!remainder.empty()) {
        if (allow_mode_switch && is_segment_near_total(*run, remainder.size())) throw ModeSwitchRequired();
        const std::string_view stripped = segments::strip(remainder);
        if (segments::is_bullet(stripped)) {
            pending_bullet_lines.emplace_back(stripped);
            co_yield join(pending_bullet_lines, "\n");
        } else {
            if (!pending_bullet_lines.empty()) co_yield join(pending_bullet_lines, "\n");
            co_yield remainder;
        }
    } else if (!pending_bullet_lines.empty()) {
        co_yield join(pending_bullet_lines, "\n");
    }
    source.close();
}

// Cuts after every `delimiter`, which stays with the sentence it ends.
Generator<std::string> raw_delimiter_segments(RunPtr run, std::string delimiter, bool include_delimiter,
                                              bool allow_mode_switch) {
    Source source(*run);
    Generator<std::string> chunks = read_text_chunks(run, source.reader());
    std::string buffer;
    std::size_t start = 0;
    while (std::optional<std::string> chunk = chunks.next()) {
        const std::size_t searched = buffer.size();
        buffer += *chunk;
        std::size_t from = std::max(start, searched);
        for (std::size_t at = buffer.find(delimiter, from); at != std::string::npos;
             at = buffer.find(delimiter, start)) {
            std::string segment = buffer.substr(start, at - start);
            if (include_delimiter) segment += delimiter;
            start = at + delimiter.size();
            if (allow_mode_switch && is_segment_near_total(*run, segment.size())) throw ModeSwitchRequired();
            co_yield segment;
        }
        run->check_uncut(buffer.size() - start);
        if (start > 0 && start * 2 >= buffer.size()) {
            buffer.erase(0, start);
            start = 0;
        }
    }
    std::string remainder = buffer.substr(start);
    if (!remainder.empty()) {
        if (allow_mode_switch && is_segment_near_total(*run, remainder.size())) throw ModeSwitchRequired();
        co_yield remainder;
    }
    source.close();
}

// Holds segments back while a code fence is open, then hands them on joined.
Generator<std::string> wrap_code_fences(RunPtr run, Generator<std::string> segments, std::string joiner) {
    std::string combined;
    bool holding = false;
    segments::FenceCounter fences;
    while (std::optional<std::string> segment = segments.next()) {
        if (holding) combined += joiner;
        combined += *segment;
        holding = true;
        if (fences.update(combined) % 2 == 1) {
            run->check_uncut(combined.size());
            continue;
        }
        std::string whole = std::move(combined);
        combined.clear();
        holding = false;
        fences.reset();
        co_yield whole;
    }
    if (holding) co_yield combined;
}

// The bar ends at the total (when known) however the cutting ends.
class BarFinisher {
public:
    explicit BarFinisher(RunPtr run) : run_(std::move(run)) {}
    BarFinisher(const BarFinisher &) = delete;
    BarFinisher &operator=(const BarFinisher &) = delete;
    // The stream read to its end finishes the bar here, raising what the bar raises.
    void finish() {
        if (done_) return;
        done_ = true;
        if (run_->bar.is_none()) return;
        if (run_->total_truthy()) run_->bar.attr("n") = *run_->total_size;
        run_->bar.attr("refresh")();
        run_->bar.attr("close")();
    }
    // Left on an error or by a consumer that stopped early: quietly.
    ~BarFinisher() {
        py::error_scope keep;
        try {
            finish();
        } catch (...) {
        }
    }

private:
    RunPtr run_;
    bool done_ = false;
};

struct FallbackMode {
    bool lines;
    const char *delimiter;
    const char *joiner;
};
constexpr std::array<FallbackMode, 4> kFallbackModes{{
    {true, "\n", "\n"},
    {false, ".", " "},
    {false, "!", " "},
    {false, ";", " "},
}};

Generator<py::object> stream_txt(py::object self, py::object dataset_path, py::object end_tag,
                                 py::object progress) {
    auto run = std::make_shared<Run>();
    run->dataset_path = args::text_strip(dataset_path);
    const bool show = progress_wanted(progress);
    const std::string tag = args::truth(end_tag) ? to_utf8(args::text(end_tag)) : std::string();

    const py::object terminal_width = dataset::terminal_width();
    run->is_web_source = is_web_address(run->dataset_path);
    run->total_size = get_total_size(*run);
    run->bar = host::import_from("tqdm", "tqdm")(
        py::arg("total") = run->total_size ? py::object(py::int_(*run->total_size)) : py::object(py::none()),
        py::arg("unit") = "B", py::arg("unit_scale") = true, py::arg("disable") = !show,
        py::arg("desc") = "Processing data", py::arg("dynamic_ncols") = false, py::arg("ncols") = terminal_width);

    BarFinisher finisher(run);
    auto finalized = [](const std::string &segment) -> std::optional<py::object> {
        const std::string_view stripped = segments::strip(segment);
        if (stripped.empty()) return std::nullopt;
        return from_utf8(std::string(stripped));
    };
    if (!tag.empty()) {
        Generator<std::string> cut = wrap_code_fences(run, raw_line_segments(run, tag, false), "");
        while (std::optional<std::string> segment = cut.next()) {
            if (std::optional<py::object> item = finalized(*segment)) co_yield std::move(*item);
        }
        finisher.finish();
        co_return;
    }
    for (std::size_t index = 0; index < kFallbackModes.size(); ++index) {
        const FallbackMode &mode = kFallbackModes[index];
        const bool allow_mode_switch = index + 1 < kFallbackModes.size();
        run->bytes_consumed = 0;
        update_progress(*run);
        Generator<std::string> cut = wrap_code_fences(
            run, mode.lines ? raw_line_segments(run, mode.delimiter, allow_mode_switch)
                       : raw_delimiter_segments(run, mode.delimiter, true, allow_mode_switch),
            mode.joiner);
        bool switched = false;
        while (true) {
            std::optional<std::string> segment;
            try {
                segment = cut.next();
            } catch (const ModeSwitchRequired &) {
                switched = true;
            }
            if (switched || !segment) break;
            if (std::optional<py::object> item = finalized(*segment)) co_yield std::move(*item);
        }
        if (!switched) break;
    }
    finisher.finish();
}

}  // namespace

py::object get_stream_txt(py::object self, py::object dataset_path, py::object end_tag, py::object progress) {
    return reported_stream(stream_txt(self, dataset_path, end_tag, progress), self, method::kGetStreamTxt,
                           [] { return py::object(py::str("")); });
}

}  // namespace vorlan::tensors
