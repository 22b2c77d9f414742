// The training work directory <system temp>/<hash of the clock in ns>/<Unix
// seconds>, chosen by training once per instance, and the removal of a
// directory tree.
#include "tensors/storage/work_directories.hpp"

#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/siblings.hpp"
#include "tensors/core/error_report.hpp"
#include "tensors/core/methods.hpp"

namespace vorlan::tensors {
namespace {

// The first non-empty of TMPDIR, TEMP and TMP; else TMPDIR once more with
// "/tmp" as its default (so an empty TMPDIR gives the empty text).
py::object temporary_directory_from_environment() {
    py::object environ = import_from("os", "environ");
    for (const char *name : {"TMPDIR", "TEMP", "TMP"}) {
        py::object value = environ.attr("get")(name);
        if (args::truth(value)) return value;
    }
    return environ.attr("get")("TMPDIR", "/tmp");
}

// Where the instance keeps the folder it made for its work directory.
constexpr const char *kMadeParent = "__made_work_parent";

py::object normalized(py::handle path) { return import_from("os.path", "normpath")(import_from("os", "fspath")(path)); }

}  // namespace

void note_work_directory(py::handle self, py::handle work) {
    py::object parent = import_from("os.path", "dirname")(work);
    if (!args::truth(parent) || args::truth(import_from("os.path", "lexists")(parent))) return;
    Private(self, kClass).set(kMadeParent, normalized(parent));
}

void remove_made_work_parent(py::handle self, py::handle removed) {
    py::object parent = Private(self, kClass).get(kMadeParent, py::none());
    if (parent.is_none()) return;
    if (!normalized(import_from("os.path", "dirname")(normalized(removed))).equal(parent)) return;
    try {
        import_from("os", "rmdir")(parent);  // only an empty folder goes
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;  // not empty, or gone already
    }
}

py::object get_system_temp_directory(py::object self) {
    return guarded(
        self, "__get_system_temp_directory",
        [&]() -> py::object {
            py::object directory;
            try {
                directory = import_from("tempfile", "gettempdir")();
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
                directory = temporary_directory_from_environment();
            }
            // The hash of the clock in nanoseconds, new at every call.
            py::object nanoseconds = import_from("time", "time_ns")();
            py::object digest = import_from("hashlib", "sha256")(args::text(nanoseconds).attr("encode")("utf-8"));
            return import_from("os.path", "join")(directory, digest.attr("hexdigest")());
        },
        [] { return py::str(""); });
}

py::object get_current_timestamp(py::object self) {
    return guarded(
        self, "__get_current_timestamp",
        [&]() -> py::object {
            py::object seconds = py::module_::import("builtins").attr("int")(import_from("time", "time")());
            return args::text_strip(seconds);
        },
        [] { return py::str("0000000000000"); });
}

py::object delete_directory(py::object self, py::object directory_path) {
    return guarded(
        self, "__delete_directory",
        [&]() -> py::object {
            const py::str path = args::text_strip(directory_path);
            py::object exists = import_from("os.path", "exists");
            if (args::truth(path) &&
                (args::truth(import_from("os.path", "isdir")(path)) || args::truth(exists(path)))) {
                import_from("shutil", "rmtree")(path);
            }
            const bool gone = !args::truth(exists(path));
            if (gone && args::truth(path)) remove_made_work_parent(self, path);
            return py::bool_(gone);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::tensors
