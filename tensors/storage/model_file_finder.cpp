// The model file finder: a path naming a file stays; a directory gives its
// first file, at any depth and in the host's path order, with the wanted
// ending, a name that is not hidden and a path that is not among the endings
// to skip. An ending to skip matches a whole trailing part of the path (the
// path equals it or ends with a separator and it), so skipping
// "model.vortensors" keeps "bigmodel.vortensors"; an empty one skips all.
#include "tensors/storage/model_file_finder.hpp"

#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"

#include <vector>

namespace vorlan::tensors {

bool skipped(const py::str &path, const py::list &disregard, const std::vector<py::str> &separators) {
    for (py::handle entry : disregard) {
        const py::str ending = args::text_strip(entry);
        if (!args::truth(ending) || path.equal(ending)) return true;
        for (const py::str &separator : separators) {
            if (args::truth(path.attr("endswith")(separator + ending))) return true;
        }
    }
    return false;
}

py::list endings_to_skip(const py::object &disregard) {
    if (PyList_CheckExact(disregard.ptr()) || PyTuple_CheckExact(disregard.ptr())) {
        return host::steal<py::list>(PySequence_List(disregard.ptr()));
    }
    py::list skip;
    skip.append(args::text_strip(disregard));
    return skip;
}

std::vector<py::str> path_separators() {
    std::vector<py::str> separators{py::str(host::import_from("os", "sep"))};
    py::object alternative = host::import_from("os", "altsep");
    if (!alternative.is_none()) separators.emplace_back(alternative);
    return separators;
}

py::object find_file(py::object self, py::object data_path, py::object extension, py::object disregard) {
    py::object result = data_path;
    return guarded(
        self, method::kFindFile,
        [&]() -> py::object {
            const py::str path = args::text_strip(data_path);
            result = path;
            const py::str wanted = args::text_strip(extension);
            const py::list skip = endings_to_skip(disregard);
            if (!args::truth(path)) return path;

            py::object target = host::import_from("pathlib", "Path")(path);
            if (args::truth(target.attr("is_file")())) return path;
            if (!args::truth(target.attr("is_dir")())) return path;

            const std::vector<py::str> separators = path_separators();

            py::list found = host::import_from("builtins", "sorted")(
                target.attr("rglob")(py::str("*") + wanted));
            for (py::handle candidate : found) {
                if (!args::truth(candidate.attr("is_file")())) continue;
                if (args::truth(candidate.attr("name").attr("startswith")("."))) continue;
                const py::str text = args::text_strip(candidate);
                if (skipped(text, skip, separators)) continue;
                return text;
            }
            return path;
        },
        [&] { return result; });
}

}  // namespace vorlan::tensors
