// The other model archives of the loaded model's folder tree, tried one after
// another when the loaded model has no answer. Tried archive names gather in
// the instance's __disregard until some answer is found.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/inference/directory_walk.hpp"
#include "tensors/inference/sample_reading.hpp"
#include "tensors/storage/extraction_users.hpp"
#include "tensors/storage/model_file_finder.hpp"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace vorlan::tensors::answering {
namespace {

constexpr const char *kArchiveEnding = ".vortensors";

// What the class's own finder returns for the folder, the ending ".vortensors"
// and the tried names, with the folder tree walked once an answering call:
// the same archives in the same order (the host's path order), each a path
// text as pathlib writes it.
py::list archives_in_order(const py::str &path) {
    const std::string key = "archives\x1f" + file_system_path(path);
    py::object kept = kept_for_call(key);
    if (kept) return py::reinterpret_borrow<py::list>(kept);
    py::list parts_lists;
    for (const std::vector<std::string> &parts : walks::archives_below(file_system_path(path), kArchiveEnding)) {
        py::list decoded;
        for (const std::string &part : parts) {
            decoded.append(
                host::steal(PyUnicode_DecodeFSDefaultAndSize(part.data(), static_cast<Py_ssize_t>(part.size()))));
        }
        parts_lists.append(py::tuple(decoded));
    }
    if (PyList_Sort(parts_lists.ptr()) < 0) throw py::error_already_set();
    py::object target = host::import_from("pathlib", "Path")(path);
    py::list texts;
    for (py::handle parts : parts_lists) {
        texts.append(args::text_strip(target.attr("joinpath")(*py::reinterpret_borrow<py::tuple>(parts))));
    }
    keep_for_call(key, texts);
    return texts;
}

// The class's own __find_file for (data_path, ".vortensors", disregard), its
// failures reported as its own.
py::object own_finder(const py::object &self, const py::object &data_path, const py::object &disregard) {
    py::object result = data_path;
    return guarded(
        self, method::kFindFile,
        [&]() -> py::object {
            const py::str path = args::text_strip(data_path);
            result = path;
            const py::list skip = endings_to_skip(disregard);
            if (!args::truth(path)) return path;
            // Path.is_file() and Path.is_dir(): links followed, failures false.
            const std::string system_path = file_system_path(path);
            struct stat status {};
            if (system_path.find('\0') != std::string::npos || ::stat(system_path.c_str(), &status) != 0) return path;
            if (S_ISREG(status.st_mode) || !S_ISDIR(status.st_mode)) return path;

            const py::list candidates = archives_in_order(path);
            if (py::len(candidates) == 0) return path;
            const std::vector<py::str> separators = path_separators();
            for (py::handle candidate : candidates) {
                const py::str text = py::reinterpret_borrow<py::str>(candidate);
                if (skipped(text, skip, separators)) continue;
                return text;
            }
            return path;
        },
        [&] { return result; });
}

}  // namespace

bool load_alternative_model(py::object self) {
    const Private state(self, kClass);
    py::object model_path = state.get(attribute::kModelPath);
    // Path(model_path).parent and .name, made once a call for a path text.
    const std::string key =
        PyUnicode_CheckExact(model_path.ptr()) ? "model path\x1f" + args::utf8(model_path) : std::string();
    py::object parts = key.empty() ? py::object() : kept_for_call(key);
    if (!parts) {
        py::object path_object = host::import_from("pathlib", "Path")(model_path);
        parts = py::make_tuple(path_object.attr("parent"), path_object.attr("name"));
        if (!key.empty()) keep_for_call(key, parts);
    }
    py::object data_path = parts[py::int_(0)];
    state.get(attribute::kDisregard).attr("append")(parts[py::int_(1)]);

    py::object finder = host::private_method(self, kClass, method::kFindFile);
    py::object found = host::is_own_method(finder, self, kClass, method::kFindFile)
                           ? own_finder(self, data_path, state.get(attribute::kDisregard))
                           : finder(py::arg("data_path") = data_path, py::arg("extension") = kArchiveEnding,
                                    py::arg("disregard") = state.get(attribute::kDisregard));
    if (!py::isinstance<py::str>(found) || !args::truth(found)) return false;
    if (!args::truth(found.attr("endswith")(kArchiveEnding))) return false;
    if (!args::truth(host::import_from("os.path", "isfile")(found))) return false;
    if (found.equal(state.get(attribute::kModelPath))) return false;
    // A closed instance unpacks no other archive for an answer, as it does
    // not unpack its own one again (restore_vanished_extraction).
    if (closed_since_load(self)) return false;
    // The new archive may be extracted where the one before was.
    forget_outcomes();
    const bool loaded = args::truth(load_for_the_kit(self, found, py::bool_(false)));
    forget_outcomes();
    return loaded;
}

}  // namespace vorlan::tensors::answering
