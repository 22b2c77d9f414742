/*
 * Builds the pieces the dataset readers share on the Python side: the terminal width, a tqdm bar
 * that counts bytes, and a namespace object whose attributes are given callables so native
 * functions can act as a file. Each call imports its module only when it runs.
 */
#include "tensors/ingestion/dataset_progress.hpp"

#include "common/host_operators.hpp"

namespace vorlan::tensors::dataset {

py::object terminal_width() {
    py::object size = host::import_from("shutil", "get_terminal_size");
    // When no terminal size can be read, the fallback makes the width 120 columns.
    return size(py::arg("fallback") = py::make_tuple(120, 50)).attr("columns");
}

py::object byte_bar(py::handle total, py::handle width, bool divisor_1024) {
    py::object tqdm = host::import_from("tqdm", "tqdm");
    // With divisor_1024, the scaled units step by 1024 (KiB, MiB); otherwise tqdm's own divisor
    // applies.
    if (divisor_1024) {
        return tqdm(py::arg("total") = total, py::arg("unit") = "B", py::arg("unit_scale") = true,
                    py::arg("unit_divisor") = 1024, py::arg("desc") = "Processing data",
                    py::arg("dynamic_ncols") = false, py::arg("ncols") = width);
    }
    return tqdm(py::arg("total") = total, py::arg("unit") = "B", py::arg("unit_scale") = true,
                py::arg("desc") = "Processing data", py::arg("dynamic_ncols") = false, py::arg("ncols") = width);
}

py::object file_like(std::initializer_list<std::pair<const char *, py::object>> members) {
    py::dict attributes;
    // A later pair with the same name replaces the earlier one.
    for (const auto &[name, function] : members) attributes[name] = function;
    return host::import_from("types", "SimpleNamespace")(**attributes);
}

}  // namespace vorlan::tensors::dataset
