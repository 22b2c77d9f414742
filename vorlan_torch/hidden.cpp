// Hidden layers: declared by the host, drawn at random by training and applied
// to every sample before the trained weights.
#include "vorlan_torch/vorlan_torch.hpp"

namespace vorlan::torchnet {

py::object add_hidden_layer(py::object self, py::object num_neurons, py::object activation_function) {
    return guarded(
        self, "addHiddenLayer",
        [&]() -> py::object {
            py::object neurons = py::int_(1);
            if (args::is_number(num_neurons)) {
                neurons = to_int(num_neurons);
                if (greater(py::int_(1), neurons)) neurons = py::int_(1);
            }
            py::str name = args::text_lower_strip(activation_function);
            py::object layers = state(self).get("__hidden_layers");
            py::list declaration;
            declaration.append(neurons);
            declaration.append(name);
            layers.attr("append")(declaration);
            return py::bool_(args::truth(state(self).get("__hidden_layers")));
        },
        [] { return py::bool_(false); });
}

// Every declared layer in turn: the matrix product with its weights plus its
// bias, then the layer's own activation. A training activation other than
// "linear" sends the result through the whole stack a second time.
py::object apply_hidden_layers(py::object self, py::object input_vector, py::object activation_function) {
    return guarded(
        self, "__applyHiddenLayers",
        [&]() -> py::object {
            const Private s = state(self);
            py::object activations = s.get("__activations")();
            py::object apply = activations.attr("apply");
            auto apply_stack = [&](py::object hidden_layer) {
                Py_ssize_t index = 0;
                for (py::handle declaration : py::iter(s.get("__hidden_layers"))) {
                    auto [neuron_count, activation_name] = unpack_pair(declaration);
                    py::object weight = item(s.get("__hidden_weights"), index);
                    py::object bias = item(s.get("__hidden_biases"), index);
                    hidden_layer = apply(py::arg("input_tensor") = add(weighted(hidden_layer, weight), bias),
                                         py::arg("activation_function_name") = activation_name);
                    ++index;
                }
                return hidden_layer;
            };
            py::object hidden_layer = apply_stack(input_vector);
            if (not_equals(activation_function, py::str("linear"))) hidden_layer = apply_stack(hidden_layer);
            return hidden_layer;
        },
        [&] { return input_vector; });
}

}  // namespace vorlan::torchnet
