// Training in one pass: element-wise division for flat one-dimensional data,
// division per sample, or one pseudo-inverse for all samples.
#include "vorlan_torch/vorlan_torch.hpp"

#include "common/nesting.hpp"

#include <functional>

namespace vorlan::torchnet {
namespace {

// The training arguments after normalise: the two layers as host lists, and the other settings as
// host objects that train and its three roads read without checking their types again.
struct Settings {
    py::list input_layer;
    py::list output_layer;
    py::object activation_function;
    py::object bias;
    py::object learning_rate;
    py::object quantization;
    py::object method;
    bool progress = false;
};

// Each argument is coerced on its own, and a value of the wrong kind falls back instead of
// failing. A non-number bias becomes 0.0, a non-number learning rate 1.0, and a non-number
// quantization None. Progress is true only when it is a number that is also true.
Settings normalise(py::handle input_layer, py::handle output_layer, py::handle activation_function, py::handle bias,
                   py::handle learning_rate, py::handle quantization, py::handle method, py::handle progress) {
    Settings settings;
    // list_of copies an exact list or tuple into a new list; any other value, a single number for
    // example, becomes a one-element list.
    settings.input_layer = list_of(input_layer);
    settings.output_layer = list_of(output_layer);
    settings.activation_function = args::text_lower_strip(activation_function);
    settings.bias = args::is_number(bias) ? to_float(bias) : py::float_(0.0);
    settings.learning_rate = args::is_number(learning_rate) ? to_float(learning_rate) : py::float_(1.0);
    settings.quantization = py::none();
    if (args::is_number(quantization)) {
        settings.quantization = to_int(quantization);
        // A negative count is clamped, so quantization -3 becomes 0 (round to whole numbers)
        // rather than failing later in the rounding.
        if (greater(py::int_(0), settings.quantization)) settings.quantization = py::int_(0);
    }
    settings.method = args::text_lower_strip(method);
    settings.progress = args::is_number(progress) && args::truth(progress);
    return settings;
}

// A flat list of host numbers becomes one-element rows; tells whether it was flat.
bool wrap_flat(py::list &layer) {
    // Only the first element decides. An empty list stays as it is and counts as not flat, and [1,
    // 2, 3] becomes [[1], [2], [3]].
    if (py::len(layer) == 0 || !args::is_number(layer[0])) return false;
    layer = one_value_rows(layer);
    return true;
}

// Runs `step` for every sample index, under a "Training model" bar when asked.
void for_each_sample(const Private &s, py::handle count, bool progress, const std::function<void(py::handle)> &step) {
    // range(count) yields 0 to count-1, so a count of 0 never calls step.
    py::object indexes = host::import_from("builtins", "range")(count);
    // tqdm wraps the range and still yields the same indexes in order; only the bar is added.
    if (progress) indexes = s.get("__tqdm")(indexes, py::arg("desc") = "Training model");
    for (py::handle index : indexes) step(index);
}

// The target's shape without its first (sample) dimension: a target of shape (4, 2, 3) gives [2,
// 3], and a 1-D or 0-D target gives an empty list.
py::list output_dimensions(py::handle target_tensor) {
    py::list dimensions;
    if (greater(target_tensor.attr("dim")(), py::int_(1))) {
        py::object shape = target_tensor.attr("shape");
        for (std::size_t i = 1; i < py::len(shape); ++i) dimensions.append(item(shape, static_cast<Py_ssize_t>(i)));
    }
    return dimensions;
}

// Random weights and biases for the declared layers, once: only while none are
// drawn (an empty container of either form counts as none).
void draw_hidden_weights(const Private &s, py::handle input_tensor) {
    py::object layers = s.get("__hidden_layers");
    // Weights are drawn only when layers are declared and none exist yet, so a second training
    // reuses the hidden weights drawn by the first.
    if (!args::truth(layers) || !empty_container(s.get("__hidden_weights"))) return;
    // Fresh lists are stored first, because the loop appends to the stored containers layer by
    // layer.
    s.set("__hidden_weights", py::list());
    s.set("__hidden_biases", py::list());
    // The width of the input's second dimension feeds the first layer. Input (5, 3) with layers of
    // 4 and then 2 neurons gives weights 3x4 and 4x2, and biases of length 4 and 2.
    py::object previous_dimension = item(input_tensor.attr("shape"), 1);
    for (py::handle declaration : py::iter(layers)) {
        // The activation name of the declaration is not used here; only the neuron count shapes
        // the draws.
        auto [neuron_count, activation_name] = unpack_pair(declaration);
        auto draw = [&](py::object shape) {
            return s.get("__torch_randn")(shape, py::arg("dtype") = s.get("__torch_float32"),
                                          py::arg("device") = s.get("__device"));
        };
        py::object weight = draw(py::make_tuple(previous_dimension, neuron_count));
        py::object hidden_bias = draw(neuron_count);
        s.get("__hidden_weights").attr("append")(weight);
        s.get("__hidden_biases").attr("append")(hidden_bias);
        // Each layer's output width becomes the next layer's input width.
        previous_dimension = neuron_count;
    }
}

// With hidden layers, the sample goes through __applyHiddenLayers via the instance; without them
// it is flattened to 1-D, so a (2, 3) sample becomes 6 values.
py::object hidden_or_flat(py::handle self, const Private &s, py::handle sample, py::handle activation_function) {
    if (args::truth(s.get("__hidden_layers"))) {
        return host::call_private(self, kClass, "__applyHiddenLayers", py::arg("input_vector") = sample,
                                  py::arg("activation_function") = activation_function);
    }
    return sample.attr("reshape")(-1);
}

py::object finish(py::handle self, const Private &s) {
    // Brings the weight attributes to the list form before training reports success.
    host::call_private(self, kClass, "__standardizesAttributes", py::arg("for_list") = true);
    // The new weights are in the list form: prediction has to convert them again.
    s.set("__load_model", py::bool_(false));
    // train returns this True; every failure goes through the guard's False instead.
    return py::bool_(true);
}

// One weight per position: output divided by input where the input is not 0.
py::object elementwise_road(py::handle self, const Private &s, const Settings &settings, py::handle input_tensor,
                            py::handle target_tensor) {
    // A boolean tensor that is true where the input is not 0; both the division and the write-back
    // use only those positions.
    py::object mask = host::steal(PyObject_RichCompare(input_tensor.ptr(), py::int_(0).ptr(), Py_NE));
    // Input [2, 0, 4] and target [6, 5, 8] give quotients [3, 2], so no division by zero happens.
    py::object quotients = divide(target_tensor[mask], input_tensor[mask]);
    // Zeros of the quotients' type, so a position whose input is 0 keeps weight 0: the example
    // becomes [3, 0, 2].
    py::object weights_vector = input_tensor.attr("new_zeros")(input_tensor.attr("shape"),
                                                               py::arg("dtype") = quotients.attr("dtype"),
                                                               py::arg("device") = s.get("__device"));
    weights_vector[mask] = quotients;
    // Rounding comes before the bias and learning rate, so the stored weights may carry more
    // decimals than quantization asked for.
    if (!settings.quantization.is_none()) weights_vector = rounded_tensor(weights_vector, settings.quantization);
    // (w + bias) * learning_rate: with bias 0.5 and rate 2, [3, 0, 2] becomes [7, 1, 5].
    s.set("__weights_vector", multiply(add(weights_vector, settings.bias), settings.learning_rate));
    // Replaces the "division" that train stored, marking this road's one-dimensional weights.
    s.set("__method", py::str("division_1d"));
    return finish(self, s);
}

py::object round_sample(py::handle weights_sample, py::handle quantization) {
    py::object rounded;
    // The normal rounding is tried first; its failure is swallowed and the fallbacks below run.
    if (attempt([&] { rounded = rounded_tensor(weights_sample, quantization); })) return rounded;
    // No power of ten is computed for a count no float can hold.
    if (beyond_decimals(host::import_from("torch", "finfo")(host::import_from("torch", "float64")),
                        quantization)) {
        return py::reinterpret_borrow<py::object>(weights_sample);
    }
    // 10 ** quantization in exact host integers; with 2, the value 1.234 becomes 123.4, then 123,
    // then 1.23.
    py::object factor = host::steal(PyNumber_Power(py::int_(10).ptr(), quantization.ptr(), Py_None));
    return divide(multiply(weights_sample, factor).attr("round")(), factor);
}

// Every sample its own weights: its output divided by the sum of its values.
py::object division_road(py::handle self, const Private &s, const Settings &settings, py::handle input_tensor,
                         py::handle target_tensor) {
    s.set("__output_dimensions", output_dimensions(target_tensor));
    s.set("__method", py::str("division"));
    // The first dimension is the sample count; each index below selects one sample from both
    // tensors.
    py::object samples_number = item(input_tensor.attr("shape"), 0);
    // Drawn before the loop, because hidden_or_flat needs the hidden weights.
    draw_hidden_weights(s, input_tensor);
    py::list weights_list;
    for_each_sample(s, samples_number, settings.progress, [&](py::handle index) {
        py::object sample = input_tensor[index];
        py::object hidden_layer = hidden_or_flat(self, s, sample, settings.activation_function);
        py::object target_sample = target_tensor[index];
        // One scalar divisor for the whole target sample: the sum of the hidden output, or of the
        // flattened sample.
        py::object sum_hidden = hidden_layer.attr("sum")();
        py::object weights_sample;
        // A zero sum gives zeros in the target's shape, with no bias or learning rate applied, so
        // such a sample keeps weights of 0.
        if (equals(sum_hidden, py::int_(0))) {
            weights_sample = target_sample.attr("new_zeros")(target_sample.attr("shape"));
        } else {
            // A target of [2, 4] with sum 2, bias 0 and rate 1 gives [1, 2].
            weights_sample = multiply(add(divide(target_sample, sum_hidden), settings.bias), settings.learning_rate);
            if (!settings.quantization.is_none()) weights_sample = round_sample(weights_sample, settings.quantization);
        }
        // The list keeps sample order: entry i belongs to input sample i.
        weights_list.append(weights_sample);
    });
    // The activation is stored only once the whole loop has succeeded.
    s.set("__activation_function", settings.activation_function);
    s.set("__weights_list", weights_list);
    return finish(self, s);
}

// One weight matrix for all samples: pinv(inputs) @ outputs.
py::object pseudo_inverse_road(py::handle self, const Private &s, const Settings &settings, py::handle input_tensor,
                               py::handle target_tensor) {
    s.set("__output_dimensions", output_dimensions(target_tensor));
    py::object samples_number = item(input_tensor.attr("shape"), 0);
    draw_hidden_weights(s, input_tensor);
    py::object input_flattened;
    // With hidden layers, each sample goes through the layers one at a time and the outputs are
    // stacked into a (samples, width) matrix.
    if (args::truth(s.get("__hidden_layers"))) {
        py::list hidden_outputs;
        for_each_sample(s, samples_number, settings.progress, [&](py::handle index) {
            hidden_outputs.append(host::call_private(self, kClass, "__applyHiddenLayers",
                                                     py::arg("input_vector") = input_tensor[index],
                                                     py::arg("activation_function") = settings.activation_function));
        });
        input_flattened = s.get("__torch_stack")(hidden_outputs, py::arg("dim") = 0);
    } else {
        // Without hidden layers, each sample becomes one row: an input of shape (4, 2, 3) becomes
        // (4, 6).
        input_flattened = input_tensor.attr("reshape")(samples_number, -1);
    }
    // The pseudo-inverse needs floating-point numbers, whatever type the data came in.
    input_flattened = floating(s, input_flattened);
    // The targets are flattened the same way, one row per sample, so the rows of both matrices
    // pair up.
    py::object output_flattened = floating(s, target_tensor.attr("reshape")(samples_number, -1));
    py::object device = s.get("__device");
    py::object pinverse = s.get("__torch_pinverse");
    py::object weights_matrix;
    if (equals(device.attr("type"), py::str("mps"))) {
        // The pseudo-inverse is computed on the CPU for this device type.
        py::object input_cpu = input_flattened.attr("cpu")();
        py::object output_cpu = output_flattened.attr("cpu")();
        // The product is moved back to the network's device before it is stored.
        weights_matrix = matmul(pinverse(input_cpu), output_cpu).attr("to")(device);
    } else {
        // pinv of an (n, k) matrix is (k, n), and times the (n, m) targets gives (k, m): inputs
        // (4, 6) and targets (4, 2) give a 6x2 matrix.
        weights_matrix = matmul(pinverse(input_flattened), output_flattened);
    }
    // As on the other roads, rounding is applied before the bias and learning rate.
    if (!settings.quantization.is_none()) weights_matrix = rounded_tensor(weights_matrix, settings.quantization);
    s.set("__activation_function", settings.activation_function);
    s.set("__weights_matrix", multiply(add(weights_matrix, settings.bias), settings.learning_rate));
    // Counted from the unflattened input tensor, through the instance's own method.
    s.set("__vector_length",
          host::call_private(self, kClass, "__countElementsPerVector", py::arg("input_tensor") = input_tensor));
    return finish(self, s);
}

}  // namespace

py::object train(py::object self, py::object input_layer, py::object output_layer, py::object activation_function,
                 py::object bias, py::object learning_rate, py::object quantization, py::object method_name,
                 py::object progress) {
    // Any failure inside prints an error when the gate is open, and train returns False.
    return guarded(
        self, "train",
        [&]() -> py::object {
            const Private s = state(self);
            Settings settings = normalise(input_layer, output_layer, activation_function, bias, learning_rate,
                                          quantization, method_name, progress);
            // A tensor or array is its rows (or, with one dimension, a flat list).
            Batch input_batch, output_batch;
            // batch_of is true only for a tensor or array; when no tensor can be made of it, its
            // nested rows replace the list setting.
            const bool input_given = batch_of(self, input_layer, input_batch);
            const bool output_given = batch_of(self, output_layer, output_batch);
            if (input_given && input_batch.tensor.is_none()) settings.input_layer = input_batch.rows;
            if (output_given && output_batch.tensor.is_none()) settings.output_layer = output_batch.rows;
            const bool input_tensor_given = input_given && !input_batch.tensor.is_none();
            const bool output_tensor_given = output_given && !output_batch.tensor.is_none();
            // The tensor constructor recurses once per level of nesting.
            if (!input_tensor_given) nesting::check(settings.input_layer, "input_layer");
            if (!output_tensor_given) nesting::check(settings.output_layer, "output_layer");
            // Each training describes its own data: flat lists set the flags, nested data clears them.
            const bool flat_input = input_tensor_given ? input_batch.flat : wrap_flat(settings.input_layer);
            const bool flat_output = output_tensor_given ? output_batch.flat : wrap_flat(settings.output_layer);
            // Stored as 0 or 1, overwriting whatever an earlier training set.
            s.set("__one_dimensional_input", py::int_(flat_input ? 1 : 0));
            s.set("__one_dimensional_output", py::int_(flat_output ? 1 : 0));
            s.set("__quantization", settings.quantization);
            // The element-wise road later overwrites this with "division_1d", and the division
            // road sets "division" again.
            s.set("__method", settings.method);
            // Hidden weights left in the list form by an earlier training must be
            // tensors again, so that this training applies the same stack as prediction.
            py::object type_tensor = reference_tensor_type(self);
            // The type comes from an empty list passed through __toTensor, so both containers take
            // that same tensor type.
            s.set("__hidden_weights", tensor_form(self, s.get("__hidden_weights"), type_tensor));
            s.set("__hidden_biases", tensor_form(self, s.get("__hidden_biases"), type_tensor));

            // A flat tensor becomes one-value rows, as a flat list does.
            auto converted = [&](const Batch &batch) {
                py::object tensor = batch_tensor(self, batch.tensor);
                // A flat tensor of n values becomes (n, 1), the shape that one-value rows of a
                // flat list would give.
                return batch.flat ? tensor.attr("reshape")(-1, 1) : tensor;
            };
            py::object input_tensor = input_tensor_given
                                          ? converted(input_batch)
                                          : host::call_private(self, kClass, "__toTensor", py::arg("array") = settings.input_layer);
            py::object target_tensor = output_tensor_given
                                           ? converted(output_batch)
                                           : host::call_private(self, kClass, "__toTensor", py::arg("array") = settings.output_layer);
            // Any method other than exactly "division" after lowering and stripping, "pinv" for
            // instance, takes the pseudo-inverse road.
            const bool division = equals(settings.method, py::str("division"));
            // The element-wise road needs both tensors to be 1-D and the division method; all
            // other shapes with division go to the per-sample road.
            if (equals(input_tensor.attr("dim")(), py::int_(1)) && equals(target_tensor.attr("dim")(), py::int_(1)) &&
                division) {
                return elementwise_road(self, s, settings, input_tensor, target_tensor);
            }
            if (division) return division_road(self, s, settings, input_tensor, target_tensor);
            return pseudo_inverse_road(self, s, settings, input_tensor, target_tensor);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::torchnet
