// The configuration file configuration.json: the model configuration as the
// host's json writes it (ensure_ascii off, one tab per level). The text is
// made whole before the file is touched and replaces the old file only once
// written, so a value that cannot be encoded leaves the previous file intact.
//
// Reading a missing file of a loaded model clears its extraction directory
// (left in place while another user answers from it) and loads the model
// archive once more; a read made by that reload never starts another.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/files.hpp"
#include "common/host_operators.hpp"
#include "common/closing.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/storage/extraction_users.hpp"
#include "tensors/storage/storage_support.hpp"

#include <string>

namespace vorlan::tensors {
namespace {

// A model configuration is a few hundred bytes; a file far larger comes from
// a hostile archive and would only be held whole in memory.
constexpr long long kLargestConfiguration = 16LL << 20;  // characters

py::object read_configuration(const py::object &path) {
    // Only a regular file is read: a pipe or device in its place would block or stream without end.
    if (!args::truth(host::import_from("os.path", "isfile")(path)) &&
        !args::truth(host::import_from("os.path", "isdir")(path))) {
        throw py::value_error("not a regular file: " + std::string(args::text(path)));
    }
    py::object open = host::import_from("builtins", "open");
    py::object file = open(path, py::arg("encoding") = "utf-8");
    py::object text = closing(file, [&] {
        py::object read = file.attr("read")(kLargestConfiguration + 1);
        if (py::len(read) > static_cast<size_t>(kLargestConfiguration)) {
            throw py::value_error("the configuration file is larger than " + std::to_string(kLargestConfiguration) +
                                  " characters");
        }
        return read;
    });
    return host::import_from("json", "loads")(text);
}

// Removes the extraction directory under the conditions close applies to it,
// unless another user still answers from it; true when it does not exist
// afterwards. A failure is reported as close's.
bool clear_extraction_directory(py::handle self) {
    return guarded(
        self, "close",
        [&] {
            const Private state(self, kClass);
            py::object exists = host::import_from("os.path", "exists");
            py::object directory = state.get(attribute::kExtractionDirectory);
            if (args::truth(directory.attr("strip")()) && args::truth(exists(directory)) &&
                directory.not_equal(state.get(attribute::kModelPath))) {
                release_extraction_directory(self, directory, true);
            }
            return !args::truth(exists(directory));
        },
        [] { return false; });
}

}  // namespace

py::object save_tensors_dictionary(py::object self, py::object tensors, py::object tensors_path) {
    return guarded(
        self, method::kSaveTensorsDictionary,
        [&]() -> py::object {
            const py::str path = args::text_strip(tensors_path);
            if (!args::truth(tensors) || !args::truth(path)) return py::bool_(false);
            make_private_directories(host::import_from("os.path", "dirname")(path));
            const py::object text = host::import_from("json", "dumps")(tensors, py::arg("ensure_ascii") = false,
                                                                         py::arg("indent") = "\t");
            files::write_replacing(path, false, [&](py::handle file) { file.attr("write")(text); });
            return py::bool_(args::truth(host::import_from("os.path", "exists")(path)));
        },
        [] { return py::bool_(false); });
}

py::object load_tensors_dictionary(py::object self, py::object tensors_path) {
    return guarded(
        self, method::kLoadTensorsDictionary,
        [&]() -> py::object {
            if (!args::truth(tensors_path)) return py::dict();
            py::object exists = host::import_from("os.path", "exists");
            if (args::truth(exists(tensors_path))) return read_configuration(tensors_path);
            if (!configuration_reload_running(self)) {
                const ConfigurationReload reload(self);
                const bool cleared = clear_extraction_directory(self);
                py::object loaded =
                    load_for_the_kit(self, Private(self, kClass).get(attribute::kModelPath), py::bool_(false));
                if (cleared && args::truth(loaded) && args::truth(exists(tensors_path))) {
                    return read_configuration(tensors_path);
                }
            }
            if (args::truth(exists(tensors_path))) return read_configuration(tensors_path);
            return py::dict();
        },
        [] { return py::dict(); });
}

}  // namespace vorlan::tensors
