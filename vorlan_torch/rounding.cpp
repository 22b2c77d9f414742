// Rounding to a number of decimals, for tensors (the library's own `round`)
// and NumPy arrays (half to even). A count beyond what the element type can
// represent as a power of ten leaves the values as they are (no power is
// computed for it), and a value that the rounding would overflow (its scaled
// form is no longer finite) keeps its unrounded value: rounding never makes
// NaN or infinity out of a finite number, and never hangs on a huge count.
#include "vorlan_torch/vorlan_torch.hpp"

#include <cmath>

namespace vorlan::torchnet {
namespace {

// The largest count of decimals whose power of ten the type holds.
py::int_ decimal_limit(py::handle largest) { return py::int_(static_cast<long long>(std::floor(std::log10(largest.cast<double>())))); }

py::object logical_not(py::handle value) { return value.attr("__invert__")(); }
py::object logical_or(py::handle a, py::handle b) { return a.attr("__or__")(b); }

}  // namespace

bool beyond_decimals(py::handle dtype_info, py::handle decimals) {
    return greater(decimals, decimal_limit(dtype_info.attr("max")));
}

py::object rounded_tensor(py::handle tensor, py::handle decimals) {
    const bool floating_point = args::truth(tensor.attr("is_floating_point")());
    const bool complex_values = args::truth(tensor.attr("is_complex")());
    // Whole numbers are their own rounding to any count of decimals.
    if (!floating_point && !complex_values) return py::reinterpret_borrow<py::object>(tensor);
    if (beyond_decimals(host::import_from("torch", "finfo")(tensor.attr("dtype")), decimals)) {
        return py::reinterpret_borrow<py::object>(tensor);
    }
    py::object result = tensor.attr("round")(py::arg("decimals") = decimals);
    py::object isfinite = host::import_from("torch", "isfinite");
    py::object kept = logical_or(isfinite(result), logical_not(isfinite(tensor)));
    return host::import_from("torch", "where")(kept, result, tensor);
}

py::object rounded_array(py::handle array, py::handle decimals) {
    const std::string kind = py::str(array.attr("dtype").attr("kind")).cast<std::string>();
    if (kind == "b" || kind == "i" || kind == "u") return py::reinterpret_borrow<py::object>(array);
    if (kind == "f" || kind == "c") {
        if (beyond_decimals(host::import_from("numpy", "finfo")(array.attr("dtype")), decimals)) {
            return py::reinterpret_borrow<py::object>(array);
        }
        py::object result = array.attr("round")(decimals);
        py::object isfinite = host::import_from("numpy", "isfinite");
        py::object kept = logical_or(isfinite(result), logical_not(isfinite(array)));
        return host::import_from("numpy", "where")(kept, result, array);
    }
    return array.attr("round")(decimals);
}

}  // namespace vorlan::torchnet
