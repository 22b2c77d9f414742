// The transforms that prepare a batch for the weights: a named activation, the
// hidden block drawn by training, and the added feature columns.
#include "transformer/layer/layer.hpp"

namespace vorlan::transformer_layer {

py::object apply_activation(py::object self, py::object input_tensor_param, py::object activation_name_str_param) {
    // On any error, guarded reports it under the class-qualified method name and returns the input
    // tensor unchanged.
    return guarded(
        "__apply_activation_function_to_tensor",
        [&]() -> py::object {
            // __activations is stored as a callable and called on each use; its result's apply
            // does the work by name.
            py::object table = state(self).get("__activations")();
            return table.attr("apply")(py::arg("input_tensor") = input_tensor_param,
                                       py::arg("activation_function_name") = activation_name_str_param);
        },
        [&] { return input_tensor_param; });
}

py::object apply_hidden_layers(py::object self, py::object input_batch_tensor_param, py::object final_activation_name) {
    return guarded(
        "__apply_hidden_layers_batch",
        [&]() -> py::object {
            const Private s = state(self);
            py::object activate = host::private_method(self, kClass, "__apply_activation_function_to_tensor");
            // Flattens each sample to one row, e.g. shape (4, 3, 5) becomes (4, 15).
            py::object current_hidden_state =
                input_batch_tensor_param.attr("reshape")(input_batch_tensor_param.attr("size")(0), -1);
            py::object configuration = s.get("__hidden_layers_configuration");
            Py_ssize_t index = 0;
            // Entry i of the configuration belongs with weight i and bias i.
            for (py::handle entry : py::iter(configuration)) {
                // Each entry must unpack to exactly two items; only the activation name is used
                // here.
                auto [neuron_count, activation_name] = unpack_pair(entry);
                py::object weight_matrix = item(s.get("__hidden_weights_list"), index);
                py::object bias_vector = item(s.get("__hidden_biases_list"), index);
                // For example, (4, 15) @ (15, 8) plus an (8,) bias gives (4, 8).
                py::object linear_combination = add(matmul(current_hidden_state, weight_matrix), bias_vector);
                current_hidden_state = activate(linear_combination, activation_name);
                ++index;
            }
            // The final activation runs even when the configuration is empty.
            return activate(current_hidden_state, final_activation_name);
        },
        [&] { return input_batch_tensor_param; });
}

py::object add_features(py::object self, py::object input_tensor_param) {
    return guarded(
        "__add_features",
        [&]() -> py::object {
            const Private s = state(self);
            py::object current = input_tensor_param;
            // A single sample becomes a one-row batch, e.g. (3,) becomes (1, 3).
            if (dimensions(current) == 1) current = current.attr("unsqueeze")(0);
            py::object batch_size = size(current, 0);
            // The flag is read at every call, so the columns always match the rows `weights` was sized with.
            py::list columns;
            columns.append(current);
            if (args::truth(s.get("__interaction_enabled"))) {
                // Appends the product of each row as one extra column.
                columns.append(s.get("__torch_prod")(current, py::arg("dim") = 1, py::arg("keepdim") = true));
            }
            // Appends the bias column of ones, placed on the selected device and given the input's
            // dtype so the concatenation matches.
            columns.append(s.get("__torch_ones")(py::make_tuple(batch_size, 1),
                                                 py::arg("device") = s.get("__selected_device"),
                                                 py::arg("dtype") = current.attr("dtype")));
            // For example, a (4, 3) input gives (4, 5) with interaction and (4, 4) without.
            return s.get("__torch_cat")(columns, py::arg("dim") = 1);
        },
        [&] { return input_tensor_param; });
}

}  // namespace vorlan::transformer_layer
