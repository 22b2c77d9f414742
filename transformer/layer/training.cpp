// Training in one pass: one weight vector per sample by division, or one
// weight matrix for the whole batch by a pseudo-inverse, after an optional
// block of hidden layers with random weights.
#include "transformer/layer/layer.hpp"

namespace vorlan::transformer_layer {
namespace {

// The training arguments after normalise has applied its conversion rules.
struct Settings {
    py::object input_data;
    py::object target_data;
    py::object activation_function;
    py::object bias;           // None: the constructor's bias
    py::object learning_rate;  // a float
    py::object quantization;   // None, or decimal places >= 0
    py::object method;
    py::object hidden_layers;  // None, or a new list
};

// For example, quantization -2 becomes 0, a learning rate that is not a number becomes 1.0, and a
// hidden_layers value that is neither an exact list nor an exact tuple becomes None.
Settings normalise(py::handle x, py::handle y, py::handle activation_function, py::handle bias,
                   py::handle learning_rate, py::handle quantization, py::handle method, py::handle hidden_layers) {
    Settings settings;
    settings.input_data = tensor_argument(x);
    settings.target_data = tensor_argument(y);
    settings.activation_function = args::text_lower_strip(activation_function);
    // None is kept here, and train_layer replaces it with the constructor's bias.
    if (bias.is_none()) {
        settings.bias = py::none();
    } else {
        settings.bias = py::float_(args::number_or(bias, 0.0));
    }
    settings.learning_rate = py::float_(args::number_or(learning_rate, 1.0));
    settings.quantization = py::none();
    if (args::is_number(quantization)) {
        settings.quantization = to_int(quantization);
        if (less(settings.quantization, py::int_(0))) settings.quantization = py::int_(0);
    }
    settings.method = args::text_lower_strip(method);
    settings.hidden_layers = py::none();
    if (PyList_CheckExact(hidden_layers.ptr()) || PyTuple_CheckExact(hidden_layers.ptr())) {
        // Copying into a new list means later edits to the caller's list do not reach the stored
        // configuration.
        settings.hidden_layers = steal(PySequence_List(hidden_layers.ptr()));
    }
    return settings;
}

py::object rounded(py::handle tensor, py::handle quantization) {
    if (quantization.is_none()) return py::reinterpret_borrow<py::object>(tensor);
    return tensor.attr("round")(py::arg("decimals") = quantization);
}

bool on_mps(py::handle tensor) { return equals(tensor.attr("device").attr("type"), py::str("mps")); }

// Fresh random weights for every declared layer; nothing of an earlier block is kept.
void draw_hidden_block(const Private &s, const py::list &configuration, py::handle input_feature_size) {
    // train_layer has emptied both weight lists just before this call, so the appends below start
    // from a clean block.
    s.set("__hidden_layers_configuration", configuration);
    py::object previous_dimension = to_int(input_feature_size);
    py::object randn = s.get("__torch_randn");
    // Converting an entry can run host code that changes the stored list: the
    // walk goes through the host's own list iterator, never a borrowed item.
    for (py::handle entry : py::iter(configuration)) {
        // Each entry must unpack as a pair; the activation name is not read here.
        auto [count, activation_name] = unpack_pair(entry);
        py::object neuron_count = to_int(count);
        // Each layer's input size is the previous layer's output size. For input size 6 and
        // entries (10, ...), (0, ...), the weights are (6, 10) and then (10, 1), because a count
        // below 1 is raised to 1.
        if (less(neuron_count, py::int_(1))) neuron_count = py::int_(1);
        auto draw = [&](py::object shape) {
            return randn(shape, py::arg("dtype") = s.get("__torch_float32"), py::arg("device") = s.get("__selected_device"));
        };
        s.get("__hidden_weights_list").attr("append")(draw(py::make_tuple(previous_dimension, neuron_count)));
        s.get("__hidden_biases_list").attr("append")(draw(py::make_tuple(neuron_count)));
        previous_dimension = neuron_count;
    }
}

// One vector per sample: the target row over the sum of the sample's activations.
void division(const Private &s, const Settings &settings, py::handle bias, py::handle processed, py::handle targets) {
    py::list per_sample;
    // A fresh list is stored before the loop, so a failure partway through leaves only the vectors
    // computed up to that sample.
    s.set("__weights_list_per_sample", per_sample);
    // Samples are counted from processed, so targets needs at least that many rows, or item
    // raises.
    const Py_ssize_t number_of_samples = size(processed, 0).cast<Py_ssize_t>();
    for (Py_ssize_t i = 0; i < number_of_samples; ++i) {
        py::object activation = item(processed, i);
        py::object target = item(targets, i);
        py::object sum_of_activations = activation.attr("sum")();
        py::object weights_for_sample;
        // Only an exactly zero sum takes the zero branch, which avoids dividing by zero.
        if (equals(sum_of_activations.attr("item")(), py::int_(0))) {
            weights_for_sample = s.get("__torch_zeros_like")(target, py::arg("device") = s.get("__selected_device"));
        } else {
            weights_for_sample = divide(target, sum_of_activations);
        }
        // For activation [1, 3] and target [2, 4], the sum 4 gives [0.5, 1.0]; with bias 0.1 and
        // learning rate 2 this becomes [1.2, 2.2].
        weights_for_sample = multiply(add(weights_for_sample, bias), settings.learning_rate);
        per_sample.append(rounded(weights_for_sample, settings.quantization));
    }
}

// W = (pinv(A) . Y + b) . learning rate, with A the batch and its added columns.
void pseudo_inverse(py::handle self, const Private &s, const Settings &settings, py::handle bias, py::handle processed,
                    py::handle targets) {
    py::object features = size(processed, 1);
    const int added = args::truth(s.get("__interaction_enabled")) ? 2 : 1;
    // For a (5, 6) batch with interaction on, rows = 8; a (5, 4) target gives 4 columns.
    py::object rows = add(features, py::int_(added));
    py::object columns = size(targets, 1);
    py::object device = s.get("__selected_device");

    py::object weights = self.attr("weights");
    if (!equals(size(weights, 0), rows) || !equals(size(weights, 1), columns)) {
        // A new shape registers a new parameter; the same shape keeps the object optimisers hold.
        py::object drawn = s.get("__torch_randn")(py::make_tuple(rows, columns), py::arg("dtype") = s.get("__torch_float32"),
                                                  py::arg("device") = device);
        self.attr("weights") = s.get("__torch_parameter")(drawn);
        weights = self.attr("weights");
    }

    // The call goes through the instance, so a replacement for __add_features set on the instance
    // is used; its result should have `rows` columns, so that the pseudo-inverse (rows x N) times
    // targets (N x columns) fits the weights.
    py::object augmented = host::call_private(self, kClass, "__add_features", processed);
    py::object pinv = s.get("__torch_linalg_pinv");
    py::object calculated;
    if (on_mps(augmented) || on_mps(targets)) {
        // The pseudo-inverse is solved on the CPU for this device type.
        calculated = matmul(pinv(augmented.attr("cpu")()), targets.attr("cpu")()).attr("to")(device);
    } else {
        calculated = matmul(pinv(augmented), targets);
    }
    // The bias is added to every element before scaling by the learning rate and rounding.
    py::object final_weights = rounded(multiply(add(calculated, bias), settings.learning_rate), settings.quantization);
    // Assigning .data keeps the Parameter object while replacing its values.
    weights.attr("data") = final_weights;

    // The view shows the feature rows only: exactly the added rows are left out.
    self.attr("weights_data") = head(weights.attr("data"), features).attr("T");
}

}  // namespace

py::object train_layer(py::object self, py::object x, py::object y, py::object activation_function, py::object bias,
                       py::object learning_rate, py::object quantization, py::object method_name,
                       py::object hidden_layers) {
    // The result is True on success; on failure the error is printed and the result is False.
    return guarded(
        "train_layer",
        [&]() -> py::object {
            const Private s = state(self);
            const Settings settings =
                normalise(x, y, activation_function, bias, learning_rate, quantization, method_name, hidden_layers);
            py::object current_training_bias = settings.bias.is_none() ? s.get("__instance_bias") : settings.bias;

            py::object device = s.get("__selected_device");
            py::object float32 = s.get("__torch_float32");
            py::object input_tensor = settings.input_data.attr("to")(device, float32);
            py::object target_tensor = settings.target_data.attr("to")(device, float32);

            // A 1-D tensor is one sample, so [a, b, c] becomes a batch of shape (1, 3).
            if (dimensions(input_tensor) == 1) input_tensor = input_tensor.attr("unsqueeze")(0);
            if (dimensions(target_tensor) == 1) target_tensor = target_tensor.attr("unsqueeze")(0);
            py::object original_input_feature_size = size(input_tensor, 1);
            // The feature size is taken before flattening. For (5, 2, 3) it is 2 * 3 = 6, and the
            // batch is reshaped to (5, 6).
            if (dimensions(input_tensor) > 2) {
                py::object trailing = s.get("__torch_tensor_function")(trailing_shape(input_tensor), py::arg("device") = device);
                original_input_feature_size = s.get("__torch_prod")(trailing).attr("item")();
                input_tensor = input_tensor.attr("reshape")(size(input_tensor, 0), -1);
            }
            if (dimensions(target_tensor) > 2) target_tensor = target_tensor.attr("reshape")(size(target_tensor, 0), -1);

            // Shape of one output sample, from the target as given.
            s.set("__output_dimensions_cache", dimensions(settings.target_data) > 1 ? trailing_shape(settings.target_data)
                                                                                   : py::list());

            // The hidden block is cleared on every call, so a block from an earlier training is
            // dropped unless this call declares one again.
            s.set("__hidden_layers_configuration", py::list());
            s.set("__hidden_weights_list", py::list());
            s.set("__hidden_biases_list", py::list());
            s.set("__final_activation_for_hidden_block", settings.activation_function);
            s.set("__training_method", settings.method);

            // An empty list declares no hidden layers, the same as None.
            if (!settings.hidden_layers.is_none() && py::len(settings.hidden_layers) > 0) {
                draw_hidden_block(s, settings.hidden_layers, original_input_feature_size);
            }

            py::object processed = input_tensor;
            if (args::truth(s.get("__hidden_layers_configuration"))) {
                processed = host::call_private(self, kClass, "__apply_hidden_layers_batch", input_tensor,
                                               s.get("__final_activation_for_hidden_block"));
            }

            // Only the exact text "division" (after lower-casing and stripping) picks division;
            // any other method name, unknown ones included, uses the pseudo-inverse.
            if (equals(s.get("__training_method"), py::str("division"))) {
                division(s, settings, current_training_bias, processed, target_tensor);
            } else {
                pseudo_inverse(self, s, settings, current_training_bias, processed, target_tensor);
            }
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::transformer_layer
