// One record per data row of a CSV file or a workbook (XLSX, XLSM), local or on
// the web: {"input", "output"} and "file_path" when the header names a file
// column, the columns found by the alias names. Rows are produced one at a
// time; a web workbook goes to an unnamed temporary file, never into memory
// whole. Web answers with an error status are failures, not data, and every
// web wait is bounded.
#include "common/files.hpp"
#include "common/args.hpp"
#include "common/bounded_decompression.hpp"
#include "common/classes.hpp"
#include "common/lazy.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "common/probe.hpp"
#include "common/web.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/ingestion/aliases.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/progress.hpp"
#include "tensors/ingestion/dataset_progress.hpp"
#include "tensors/ingestion/reported_stream.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::tensors {
namespace {

constexpr web::Timeouts kWait{10, 60};
constexpr Py_ssize_t kChunk = 8192;
// A web body that runs on this long without a line feed is not a CSV file.
constexpr std::size_t kMaxLine = std::size_t(64) << 20;
// A web workbook larger than this is not a dataset: its body need not end, and
// every byte of it goes to the disk before a row is read.
constexpr long long kMaxWebWorkbook = 256LL << 20;
// What a workbook's parts may hold once decompressed (see refuse_large_workbook_parts).
constexpr long long kWorkbookCap = 2LL << 30;
constexpr long long kHeldExpansion = 10;

// The first alias that is one of the header names (exact equality), if any.
template <std::size_t N>
std::optional<py::str> resolve_key(const py::list &headers, const std::array<const char *, N> &priority) {
    for (const char *name : priority) {
        py::str alias(name);
        const int found = PySequence_Contains(headers.ptr(), alias.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) return alias;
    }
    return std::nullopt;
}

struct Columns {
    std::optional<py::str> input, output, file_path;
    bool any() const { return input || output || file_path; }
};

Columns resolve(const py::list &headers) {
    return {resolve_key(headers, aliases::kInput), resolve_key(headers, aliases::kOutput),
            resolve_key(headers, aliases::kFilePath)};
}

template <class Getter>
py::dict build_record(const Columns &columns, Getter &&cell) {
    py::dict record;
    record["input"] = columns.input ? cell(*columns.input) : py::str("");
    record["output"] = columns.output ? cell(*columns.output) : py::str("");
    if (columns.file_path) record["file_path"] = cell(*columns.file_path);
    return record;
}

// A CSV row's value under a column name; "" for a missing, null or empty value.
py::object csv_cell(const py::dict &row, const py::str &name) {
    PyObject *value = PyDict_GetItemWithError(row.ptr(), name.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    if (!value || value == Py_None) return py::str("");
    py::object kept = py::reinterpret_borrow<py::object>(value);
    return args::truth(kept) ? kept : py::str("");
}

void advance(const py::object &bar, Py_ssize_t bytes) {
    if (!bar.is_none()) bar.attr("update")(bytes);
}

py::str decoded_line(const char *data, std::size_t size) {
    return host::steal<py::str>(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "ignore"));
}

// The lines of a streamed web body, each with its line feed (so quoted fields
// that span lines keep their breaks), decoded as UTF-8 with undecodable bytes
// dropped; a byte-order mark at the start of the body is passed over.
Generator<py::object> web_lines(web::Body body, py::object bar) {
    std::string buffer;
    std::size_t start = 0;     // where the next line begins
    std::size_t unscanned = 0;  // the bytes before it hold no line feed after `start`
    bool at_body_start = true;
    const std::string mark = "\xEF\xBB\xBF";
    for (;;) {
        py::object chunk = body.read_some(kChunk);
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw py::error_already_set();
        if (size == 0) break;
        advance(bar, size);
        buffer.append(data, static_cast<std::size_t>(size));
        if (at_body_start) {
            if (buffer.size() < mark.size() && mark.starts_with(buffer)) continue;
            if (buffer.starts_with(mark)) start = unscanned = mark.size();
            at_body_start = false;
        }
        std::size_t feed;
        while ((feed = buffer.find('\n', std::max(start, unscanned))) != std::string::npos) {
            py::str line = decoded_line(buffer.data() + start, feed + 1 - start);
            start = feed + 1;
            co_yield std::move(line);
        }
        buffer.erase(0, start);
        start = 0;
        unscanned = buffer.size();
        if (buffer.size() > kMaxLine) throw py::value_error("a line of the CSV body is longer than 64 MiB");
    }
    if (at_body_start && mark.starts_with(buffer)) co_return;
    if (start < buffer.size()) co_yield decoded_line(buffer.data() + start, buffer.size() - start);
}

// The lines of a local text file, each counted on the bar by its UTF-8 size.
Generator<py::object> counted_lines(py::object file, py::object bar) {
    py::object readline = file.attr("readline");
    while (true) {
        py::object line = readline();
        Py_ssize_t size = 0;
        if (!PyUnicode_AsUTF8AndSize(line.ptr(), &size)) throw py::error_already_set();
        if (size == 0) co_return;
        advance(bar, size);
        co_yield std::move(line);
    }
}

py::object rethrow_lines(Generator<py::object> lines) {
    return make_lazy(std::move(lines), [](py::error_already_set &error) -> std::optional<py::object> { throw error; });
}

// Read-through wrapper of a local workbook file: the bar shows the furthest
// position read so far.
py::object tracked_reader(py::object file_object, py::object bar) {
    auto file = std::make_shared<py::object>(std::move(file_object));
    auto on_progress = std::make_shared<py::object>(std::move(bar));
    auto max_position = std::make_shared<long long>(0);
    py::cpp_function read(
        [file, on_progress, max_position](py::object size) {
            py::object data = file->attr("read")(size);
            const long long position = file->attr("tell")().cast<long long>();
            if (position > *max_position) {
                advance(*on_progress, static_cast<Py_ssize_t>(position - *max_position));
                *max_position = position;
            }
            return data;
        },
        py::arg("size") = -1);
    py::cpp_function seek([file](py::object offset, py::object whence) { return file->attr("seek")(offset, whence); },
                          py::arg("offset"), py::arg("whence") = 0);
    py::cpp_function tell([file]() { return file->attr("tell")(); });
    py::cpp_function seekable([]() { return true; });
    py::cpp_function close([file]() { return file->attr("close")(); });
    return dataset::file_like({{"read", read}, {"seek", seek}, {"tell", tell}, {"seekable", seekable}, {"close", close}});
}

// The text of a workbook cell: "" for an empty cell, the value itself for a
// text, else its text conversion.
py::str cell_text(py::handle value) {
    if (value.is_none()) return py::str("");
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return args::text(value);
}

// An integer of the sheet's parser (row or column number, part size) held to
// 64 bits: one past them compares as the largest.
long long clamped(py::handle number) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return value;
}

// One row of a sheet as the rows the sheet gives with values only: the value
// of each present column, by column number from 1, ascending. Columns absent
// from the map are empty cells.
using SparseRow = std::map<long long, py::object>;

// The rows of a read-only sheet, as its own iter_rows(values_only=True) would
// give them, less the empty rows and cells it makes up: that one pads every
// row to the width the sheet declares and fills every row number missing
// between present rows, so a tiny sheet declaring A1:XFD1048576 would cost
// billions of cells. Here a row costs what its present cells cost. Kept as
// there: the declared last row and last column cut rows and cells past them;
// with no declared last column, a row ends at its last cell's column; a row
// whose number is not past the previous row's is dropped. Without the sheet's
// parser (another library version), the sheet's own rows are taken.
Generator<SparseRow> sheet_rows(py::object sheet) {
    py::object parser_class = py::none();
    py::object book = sheet.attr("parent");
    bool laid_out_so = probe::has_attr(sheet, "_get_source") && probe::has_attr(sheet, "_shared_strings");
    for (const char *name : {"data_only", "epoch", "_date_formats", "_timedelta_formats"}) {
        laid_out_so = laid_out_so && probe::has_attr(book, name);
    }
    if (laid_out_so) {
        try {
            parser_class = host::import_from("openpyxl.worksheet._reader", "WorkSheetParser");
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
    if (parser_class.is_none()) {
        for (py::handle row : sheet.attr("iter_rows")(py::arg("values_only") = true)) {
            SparseRow cells;
            long long column = 0;
            if (!row.is_none()) {
                for (py::handle value : row) cells[++column] = py::reinterpret_borrow<py::object>(value);
            }
            co_yield std::move(cells);
        }
        co_return;
    }
    const py::object declared_rows = sheet.attr("max_row");
    const py::object declared_columns = sheet.attr("max_column");
    const std::optional<long long> last_row =
        declared_rows.is_none() ? std::nullopt : std::optional<long long>(clamped(declared_rows));
    const std::optional<long long> last_column =
        declared_columns.is_none() ? std::nullopt : std::optional<long long>(clamped(declared_columns));
    py::object source = sheet.attr("_get_source")();
    try {
        py::object parser = parser_class(source, sheet.attr("_shared_strings"),
                                         py::arg("data_only") = book.attr("data_only"),
                                         py::arg("epoch") = book.attr("epoch"),
                                         py::arg("date_formats") = book.attr("_date_formats"),
                                         py::arg("timedelta_formats") = book.attr("_timedelta_formats"));
        long long next = 1;  // the lowest row number still taken
        py::str column_key("column"), value_key("value");
        for (py::handle item : parser.attr("parse")()) {
            const py::tuple numbered = py::reinterpret_borrow<py::tuple>(item);
            const long long number = clamped(numbered[0]);
            if (last_row && number > *last_row) break;
            if (number < next) continue;
            next = number + 1;
            const py::list present = py::reinterpret_borrow<py::list>(numbered[1]);
            SparseRow cells;
            if (present.size() != 0) {
                const long long last =
                    last_column ? *last_column : clamped(present[present.size() - 1][column_key]);
                for (py::handle cell : present) {
                    const long long column = clamped(cell[column_key]);
                    if (column >= 1 && column <= last) cells[column] = cell[value_key];
                }
            }
            co_yield std::move(cells);
        }
    } catch (...) {
        release_quietly(source, "close");
        throw;
    }
    source.attr("close")();
}

bool blank_cells(const SparseRow &row) {
    for (const auto &[column, value] : row) {
        if (py::len(cell_text(value).attr("strip")()) != 0) return false;
    }
    return true;
}

Generator<py::object> workbook_rows(py::object workbook) {
    for (py::handle sheet : workbook.attr("worksheets")) {
        bool found_any_key = false;
        bool have_header = false;
        std::optional<long long> input_at, output_at, file_path_at;
        Generator<SparseRow> rows = sheet_rows(py::reinterpret_borrow<py::object>(sheet));
        while (std::optional<SparseRow> row = rows.next()) {
            if (blank_cells(*row)) continue;
            if (!have_header) {
                have_header = true;
                // Only present columns can carry a name: an empty cell's "" is no alias.
                py::list headers;
                std::vector<long long> header_columns;
                for (const auto &[column, value] : *row) {
                    headers.append(cell_text(value).attr("strip")());
                    header_columns.push_back(column);
                }
                const Columns columns = resolve(headers);
                found_any_key = columns.any();
                if (!found_any_key) break;
                auto position = [&](const std::optional<py::str> &name) -> std::optional<long long> {
                    if (!name) return std::nullopt;
                    return header_columns[headers.attr("index")(*name).cast<std::size_t>()];
                };
                input_at = position(columns.input);
                output_at = position(columns.output);
                file_path_at = position(columns.file_path);
                continue;
            }
            auto cell = [&](const std::optional<long long> &at) -> py::str {
                if (!at) return py::str("");
                const auto found = row->find(*at);
                return found == row->end() ? py::str("") : cell_text(found->second);
            };
            py::dict record;
            record["input"] = cell(input_at);
            record["output"] = cell(output_at);
            if (file_path_at) record["file_path"] = cell(file_path_at);
            co_yield std::move(record);
        }
        if (found_any_key) break;
    }
}

// Refuses a workbook whose parts declare more than reading may hold: every
// part at most the cap as the archive's directory declares it (the archive
// reader never gives more than that), and the shared strings, which the
// workbook reader holds whole as text objects of several times their size,
// at most the cap over kHeldExpansion. An archive this cannot make out is
// left to the workbook reader, which reports it as before.
void refuse_large_workbook_parts(const py::object &source) {
    py::object zip_file = host::import_from("zipfile", "ZipFile");
    py::object archive;
    try {
        archive = zip_file(source);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return;
    }
    // Closed however the check ends (a file passed in stays open).
    releasing_quietly(archive, "close", [&] {
        long long manifest_size = -1;
        for (py::handle info : archive.attr("infolist")()) {
            const long long size = clamped(info.attr("file_size"));
            if (size > kWorkbookCap) decompression::refuse_over_cap("workbook part", kWorkbookCap);
            if (py::object(info.attr("filename")).equal(py::str("[Content_Types].xml"))) manifest_size = size;
        }
        auto refuse_held = [](long long size) {
            if (size > kWorkbookCap / kHeldExpansion) decompression::refuse_over_cap("workbook's shared text", kWorkbookCap);
        };
        if (manifest_size < 0) return;
        refuse_held(manifest_size);
        py::object found;
        try {
            py::object root =
                host::import_from("openpyxl.xml.functions", "fromstring")(archive.attr("read")("[Content_Types].xml"));
            py::object manifest = host::import_from("openpyxl.packaging.manifest", "Manifest").attr("from_tree")(root);
            py::object part = manifest.attr("find")(host::import_from("openpyxl.xml.constants", "SHARED_STRINGS"));
            if (part.is_none()) return;
            // PartName[1:], the part's name without its leading slash
            py::object slice = host::steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
            py::object name = host::steal(PyObject_GetItem(py::object(part.attr("PartName")).ptr(), slice.ptr()));
            found = archive.attr("getinfo")(name);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            return;
        }
        refuse_held(clamped(found.attr("file_size")));
    });
}

Generator<py::object> tabular_items(py::object self, py::object dataset_path, py::object progress) {
    const py::str path = args::text_strip(dataset_path);
    const bool show = progress_wanted(progress);
    // every facility first: a missing library fails any format
    py::object splitext = host::import_from("os.path", "splitext");
    py::object getsize = host::import_from("os.path", "getsize");
    py::object urlparse = host::import_from("urllib.parse", "urlparse");
    py::object dict_reader = host::import_from("csv", "DictReader");
    py::module_::import("tempfile");
    py::module_::import("tqdm");
    py::module_::import("shutil");
    py::module_::import("requests");
    py::object load_workbook = host::import_from("openpyxl", "load_workbook");

    py::object width = dataset::terminal_width();
    py::object parsed = urlparse(path);
    py::object scheme = parsed.attr("scheme");
    const bool web_source = scheme.equal(py::str("http")) || scheme.equal(py::str("https"));
    py::str extension = py::str(splitext(web_source ? parsed.attr("path") : path)[py::int_(1)]).attr("lower")();
    const bool csv_format = extension.equal(py::str(".csv"));
    if (!csv_format && !extension.equal(py::str(".xlsx")) && !extension.equal(py::str(".xlsm"))) co_return;

    // The request and every read of a web body count against one deadline.
    auto deadline = std::make_shared<web::Deadline>(web::kDownloadDeadline);
    auto request = [&] { return deadline->wait([&] { return web::get(path, kWait); }); };
    py::object bar = py::none();
    auto make_bar = [&](long long total) {
        if (show) bar = dataset::byte_bar(py::int_(total), width, false);
    };

    if (csv_format) {
        py::object file = py::none();
        py::object lines;
        if (web_source) {
            py::object response = request();
            make_bar(web::content_length(response));
            lines = rethrow_lines(web_lines(web::Body::of_response(response, deadline, kChunk), bar));
        } else {
            const long long total = getsize(path).cast<long long>();
            // strict UTF-8; a byte-order mark at the start is passed over
            file = files::open_regular(path, "r", "utf-8-sig", "");
            make_bar(total);
            lines = show ? rethrow_lines(counted_lines(file, bar)) : file;
        }
        py::object reader = dict_reader(lines);
        py::object names = reader.attr("fieldnames");
        const py::list headers = names.is_none() ? py::list() : py::list(names);
        const Columns columns = resolve(headers);
        for (py::handle row : reader) {
            const py::dict values = py::reinterpret_borrow<py::dict>(row);
            co_yield build_record(columns, [&](const py::str &name) { return csv_cell(values, name); });
        }
        if (!bar.is_none()) bar.attr("close")();
        if (!file.is_none()) file.attr("close")();
        co_return;
    }

    py::object source;
    if (web_source) {
        py::object response = request();
        make_bar(web::content_length(response));
        long long spooled = 0;
        web::Body body = web::Body::of_response(response, deadline, kChunk);
        source = web::spool(body, kChunk, [&](Py_ssize_t size) {
            advance(bar, size);
            spooled += size;
            if (spooled > kMaxWebWorkbook) throw py::value_error("the web workbook is larger than 256 MiB");
        });
        response.attr("close")();
    } else {
        const long long total = getsize(path).cast<long long>();
        make_bar(total);
        source = tracked_reader(files::open_regular(path, "rb"), bar);
    }
    refuse_large_workbook_parts(source);
    py::object workbook = load_workbook(source, py::arg("read_only") = true, py::arg("data_only") = true);
    Generator<py::object> rows = workbook_rows(workbook);
    while (std::optional<py::object> record = rows.next()) co_yield std::move(*record);
    if (!bar.is_none()) bar.attr("close")();
    workbook.attr("close")();
    source.attr("close")();
}

}  // namespace

py::object stream_excel_records(py::object self, py::object dataset_path, py::object progress) {
    return reported_stream(tabular_items(self, dataset_path, progress), self, method::kStreamExcelRecords,
                           [] { return py::object(py::dict()); });
}

}  // namespace vorlan::tensors
