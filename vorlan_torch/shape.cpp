// Shape operations: the number of values of one input vector, and cutting or
// zero-padding every innermost vector to a given length.
#include "vorlan_torch/vorlan_torch.hpp"

namespace vorlan::torchnet {
namespace {

bool is_int_or_float(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

// input[..., :end], or input[..., :end] = value
py::tuple last_dimension_slice(py::handle end) {
    return py::make_tuple(py::ellipsis(), host::steal(PySlice_New(nullptr, end.ptr(), nullptr)));
}

// The result in the caller's container type: a tuple of rows, nested lists, or
// the tensor itself for any other input.
py::object in_input_type(py::handle type_input, py::handle result_tensor) {
    if (type_input.ptr() == reinterpret_cast<PyObject *>(&PyTuple_Type)) {
        return py::tuple(result_tensor.attr("tolist")());
    }
    if (type_input.ptr() == reinterpret_cast<PyObject *>(&PyList_Type)) return result_tensor.attr("tolist")();
    return py::reinterpret_borrow<py::object>(result_tensor);
}

}  // namespace

py::object count_elements_per_vector(py::object self, py::object input_tensor) {
    return guarded(
        self, "__countElementsPerVector",
        [&]() -> py::object {
            // Each level of nesting is one more call: deep data end in RecursionError.
            if (Py_EnterRecursiveCall(" while counting the elements of a vector")) throw py::error_already_set();
            struct Leave {
                ~Leave() { Py_LeaveRecursiveCall(); }
            } leave;
            py::object type_tensor = reference_tensor_type(self);
            if (py::type::of(input_tensor).is(type_tensor)) return item(input_tensor.attr("shape"), -1);
            if (PyList_Check(input_tensor.ptr()) || PyTuple_Check(input_tensor.ptr())) {
                if (py::len(input_tensor) == 0) return py::int_(1);
                py::object first = item(input_tensor, 0);
                if (is_int_or_float(first)) return py::int_(py::len(input_tensor));
                return host::call_private(self, kClass, "__countElementsPerVector", first);
            }
            return py::int_(1);
        },
        [] { return py::int_(1); });
}

py::object adjust_inner_length(py::object self, py::object input_tensor, py::object numeric_length) {
    if (numeric_length.is_none()) return input_tensor;
    py::object current = input_tensor;
    return guarded(
        self, "toAdjustInnerLength",
        [&]() -> py::object {
            py::object type_input = py::type::of(input_tensor);
            py::object type_tensor = reference_tensor_type(self);
            if (!type_input.is(type_tensor)) {
                current = list_of(input_tensor);
                current = host::call_private(self, kClass, "__toTensor", py::arg("array") = current);
            }
            py::object last_dimension = current.attr("size")(-1);
            if (equals(last_dimension, numeric_length)) return in_input_type(type_input, current);
            if (greater(last_dimension, numeric_length)) {
                return in_input_type(type_input, current[last_dimension_slice(numeric_length)]);
            }
            py::list new_shape(current.attr("shape"));
            new_shape[py::len(new_shape) - 1] = numeric_length;
            py::object result_tensor = current.attr("new_zeros")(new_shape);
            result_tensor[last_dimension_slice(last_dimension)] = current;
            return in_input_type(type_input, result_tensor);
        },
        [&] { return current; });
}

}  // namespace vorlan::torchnet
