// __standardize_numbers: each element of the list is rounded by the host's
// round() and standardized in place; the very object passed comes back. A
// failure leaves the elements before it replaced and the rest as they were.
#include "tensors/core/error_report.hpp"
#include "tensors/core/methods.hpp"
#include "tensors/embeddings/standardize_core.hpp"

namespace vorlan::tensors {
namespace {

// int(round(number)), standardized.
py::object standardized_element(const py::object &round, py::handle number) {
    py::object rounded = round(number);
    PyObject *integer = PyNumber_Long(rounded.ptr());
    if (!integer) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(integer);
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (!overflow) {
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        return py::int_(embeddings::standardized(small));
    }
    // Past 64 bits: the same truncation toward zero, in the host's integers.
    py::object ten = py::int_(10);
    py::object magnitude = value.attr("__abs__")();
    py::object kept = magnitude.attr("__floordiv__")(ten).attr("__mul__")(ten);
    return overflow > 0 ? kept : kept.attr("__neg__")();
}

}  // namespace

py::object standardize_numbers(py::object self, py::object numeric_list) {
    return guarded(
        self, "__standardize_numbers",
        [&]() -> py::object {
            py::object round = py::module_::import("builtins").attr("round");
            Py_ssize_t index = 0;
            for (py::handle number : py::iter(numeric_list)) {
                py::object item = py::reinterpret_borrow<py::object>(number);
                py::object result = standardized_element(round, item);
                if (PyObject_SetItem(numeric_list.ptr(), py::int_(index).ptr(), result.ptr()) != 0) {
                    throw py::error_already_set();
                }
                ++index;
            }
            return numeric_list;
        },
        [&] { return numeric_list; });
}

}  // namespace vorlan::tensors
