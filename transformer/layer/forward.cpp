// The forward pass: the batch through the hidden block, then the weights of the
// training method in force, then the layer's own activation.
#include "transformer/layer/layer.hpp"

namespace vorlan::transformer_layer {
namespace {

// One sample's output shape after the batch dimension; a bare 1 is dropped
// when no shape is known. A reshape that does not fit keeps the result as it is.
py::object shaped(py::handle raw, py::handle batch, py::handle cache) {
    if (py::len(cache) > 0) {
        py::list shape;
        shape.append(batch);
        for (py::handle dimension : cache) shape.append(dimension);
        try {
            return raw.attr("reshape")(py::tuple(shape));
        } catch (...) {
            report::current_error();
            return py::reinterpret_borrow<py::object>(raw);
        }
    }
    if (dimensions(raw) > 1 && equals(size(raw, -1), py::int_(1))) return raw.attr("squeeze")(-1);
    return py::reinterpret_borrow<py::object>(raw);
}

// Zeros of one output sample's shape per row, never activated.
py::object zero_answer(const Private &s, py::handle batch) {
    py::list shape;
    shape.append(batch);
    for (py::handle dimension : s.get("__output_dimensions_cache")) shape.append(dimension);
    return s.get("__torch_zeros")(py::tuple(shape), py::arg("device") = s.get("__selected_device"));
}

bool without_elements(py::handle weights) { return weights.is_none() || equals(weights.attr("numel")(), py::int_(0)); }

}  // namespace

py::object forward(py::object self, py::object x) {
    // The fallback: the argument after the tensor rule (the caller's own plain tensor, untouched).
    py::object input_data_param = x;
    return guarded(
        "forward",
        [&]() -> py::object {
            input_data_param = tensor_argument(x);
            const Private s = state(self);
            py::object input_tensor = input_data_param.attr("to")(s.get("__selected_device"), s.get("__torch_float32"));
            const Py_ssize_t rank = dimensions(input_tensor);
            if (rank == 1) {
                input_tensor = input_tensor.attr("unsqueeze")(0);
            } else if (rank > 2) {
                input_tensor = input_tensor.attr("reshape")(size(input_tensor, 0), -1);
            }

            py::object processed = input_tensor;
            if (args::truth(s.get("__hidden_layers_configuration"))) {
                processed = host::call_private(self, kClass, "__apply_hidden_layers_batch", input_tensor,
                                               s.get("__final_activation_for_hidden_block"));
            }
            py::object batch = size(processed, 0);
            py::object method_name = s.get("__training_method");
            py::object raw;

            if (equals(method_name, py::str("division"))) {
                py::object per_sample = s.get("__weights_list_per_sample");
                if (per_sample.is_none() || !args::truth(per_sample)) return zero_answer(s, batch);
                // Sample i uses the vector of training sample i modulo the number of training samples.
                py::object count = py::int_(py::len(per_sample));
                const Py_ssize_t n = batch.cast<Py_ssize_t>();
                py::list results;
                for (Py_ssize_t i = 0; i < n; ++i) {
                    py::object sum_of_activations = item(processed, i).attr("sum")();
                    py::object weights_for_sample = steal(PyObject_GetItem(per_sample.ptr(), remainder(py::int_(i), count).ptr()));
                    results.append(multiply(sum_of_activations, weights_for_sample));
                }
                raw = s.get("__torch_stack")(results, py::arg("dim") = 0);
            } else if (equals(method_name, py::str("pseudo-inverse"))) {
                py::object weights = self.attr("weights");
                if (without_elements(weights)) return zero_answer(s, batch);
                raw = matmul(host::call_private(self, kClass, "__add_features", processed), weights);
            } else {
                return zero_answer(s, batch);
            }
            py::object output = shaped(raw, batch, s.get("__output_dimensions_cache"));
            return host::call_private(self, kClass, "__apply_activation_function_to_tensor", output,
                                      s.get("__activation_name"));
        },
        [&] { return input_data_param; });
}

}  // namespace vorlan::transformer_layer
