// The training work directory <system temp>/<hash of the clock in ns>/<Unix
// seconds>, chosen by training once per instance, and the removal of a
// directory tree.
#include "tensors/storage/work_directories.hpp"

#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/storage/storage_support.hpp"

namespace vorlan::tensors {
namespace {

// The first non-empty of TMPDIR, TEMP and TMP; else TMPDIR once more with
// "/tmp" as its default (so an empty TMPDIR gives the empty text).
py::object temporary_directory_from_environment() {
    py::object environ = host::import_from("os", "environ");
    for (const char *name : {"TMPDIR", "TEMP", "TMP"}) {
        py::object value = environ.attr("get")(name);
        if (args::truth(value)) return value;
    }
    return environ.attr("get")("TMPDIR", "/tmp");
}

py::object normalized(py::handle path) { return host::import_from("os.path", "normpath")(host::import_from("os", "fspath")(path)); }

}  // namespace

void note_work_directory(py::handle self, py::handle work) {
    py::object parent = host::import_from("os.path", "dirname")(work);
    if (!args::truth(parent) || args::truth(host::import_from("os.path", "lexists")(parent))) return;
    Private(self, kClass).set(attribute::kMadeWorkParent, normalized(parent));
}

void remove_made_work_parent(py::handle self, py::handle removed) {
    py::object parent = Private(self, kClass).get(attribute::kMadeWorkParent, py::none());
    if (parent.is_none()) return;
    if (!normalized(host::import_from("os.path", "dirname")(normalized(removed))).equal(parent)) return;
    try {
        host::import_from("os", "rmdir")(parent);  // only an empty folder goes
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;  // not empty, or gone already
    }
}

py::object get_system_temp_directory(py::object self) {
    return guarded(
        self, method::kGetSystemTempDirectory,
        [&]() -> py::object {
            py::object directory;
            try {
                directory = host::import_from("tempfile", "gettempdir")();
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
                directory = temporary_directory_from_environment();
            }
            // The hash of the clock in nanoseconds, new at every call.
            py::object nanoseconds = host::import_from("time", "time_ns")();
            py::object digest = host::import_from("hashlib", "sha256")(args::text(nanoseconds).attr("encode")("utf-8"));
            return host::import_from("os.path", "join")(directory, digest.attr("hexdigest")());
        },
        [] { return py::str(""); });
}

py::object get_current_timestamp(py::object self) {
    return guarded(
        self, method::kGetCurrentTimestamp,
        [&]() -> py::object {
            py::object seconds = host::import_from("builtins", "int")(host::import_from("time", "time")());
            return args::text_strip(seconds);
        },
        [] { return py::str("0000000000000"); });
}

py::object delete_directory(py::object self, py::object directory_path) {
    return guarded(
        self, method::kDeleteDirectory,
        [&]() -> py::object {
            const py::str path = args::text_strip(directory_path);
            py::object exists = host::import_from("os.path", "exists");
            if (args::truth(path) &&
                (args::truth(host::import_from("os.path", "isdir")(path)) || args::truth(exists(path)))) {
                tree_removal()(path);
            }
            const bool gone = !args::truth(exists(path));
            if (gone && args::truth(path)) remove_made_work_parent(self, path);
            return py::bool_(gone);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::tensors
