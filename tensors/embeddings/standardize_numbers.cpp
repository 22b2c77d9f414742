// __standardize_numbers: each element of the list is rounded by the host's
// round() and standardized in place; the very object passed comes back. A
// failure leaves the elements before it replaced and the rest as they were.
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/embeddings/standardize_core.hpp"

namespace vorlan::tensors {
namespace {

// int(round(number)), standardized.
py::object standardized_element(const py::object &round, py::handle number) {
    py::object rounded = round(number);
    py::object value = host::to_int(rounded);
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (!overflow) {
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        return py::int_(embeddings::standardized(small));
    }
    // Past 64 bits: the same truncation toward zero, in the host's integers.
    py::object ten = py::int_(10);
    py::object magnitude = host::steal(PyNumber_Absolute(value.ptr()));
    py::object kept = host::multiply(host::steal(PyNumber_FloorDivide(magnitude.ptr(), ten.ptr())), ten);
    return overflow > 0 ? kept : host::steal(PyNumber_Negative(kept.ptr()));
}

}  // namespace

py::object standardize_numbers(py::object self, py::object numeric_list) {
    return guarded(
        self, method::kStandardizeNumbers,
        [&]() -> py::object {
            py::object round = host::import_from("builtins", "round");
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
