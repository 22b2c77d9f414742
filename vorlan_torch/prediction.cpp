// Prediction with the weights of the training method in force, rounded, with
// one retry after fitting the input to the trained vector length.
#include "vorlan_torch/vorlan_torch.hpp"

#include "common/pending_error.hpp"
#include "common/nesting.hpp"

#include <optional>

namespace vorlan::torchnet {
namespace {

py::object host_values(py::handle tensor) { return tensor.attr("cpu")().attr("tolist")(); }

// Unwraps one-element outputs of a network trained on flat outputs, then
// rounds with NumPy (half to even); 0 decimals give ints.
py::object adapt_output(const Private &s, py::object output_layer, py::handle decimal_places) {
    if (args::truth(s.get("__one_dimensional_output"))) {
        py::list firsts;
        for (py::handle output : held_items(output_layer)) firsts.append(item(output, 0));
        output_layer = std::move(firsts);
    }
    py::object values = s.get("__numpy_array")(output_layer);
    if (equals(decimal_places, py::int_(0))) {
        values = values.attr("round")().attr("astype")(host::import_from("builtins", "int"));
    } else {
        values = rounded_array(values, decimal_places);
    }
    return values.attr("tolist")();
}

py::object hidden_or_flat(py::handle self, const Private &s, py::handle sample) {
    if (args::truth(s.get("__hidden_layers"))) {
        return host::call_private(self, kClass, "__applyHiddenLayers", py::arg("input_vector") = sample,
                                  py::arg("activation_function") = s.get("__activation_function"));
    }
    return sample.attr("reshape")(-1);
}

// The sum of each sample's values times the weights stored for its position
// (positions beyond the trained samples start again from the first).
py::list division_road(py::handle self, const Private &s, py::handle input_prediction, Py_ssize_t samples_number) {
    py::list results;
    for (Py_ssize_t index = 0; index < samples_number; ++index) {
        py::object sum_hidden = hidden_or_flat(self, s, item(input_prediction, index)).attr("sum")();
        py::object weights_list = s.get("__weights_list");
        py::object position = host::remainder(py::int_(index), py::int_(py::len(weights_list)));
        py::object weights_sample = weights_list[position];
        py::object output_flat;
        if (!attempt([&] { output_flat = multiply(sum_hidden, weights_sample); })) {
            weights_sample = host::call_private(self, kClass, "__toTensor", py::arg("array") = weights_sample);
            output_flat = multiply(sum_hidden, weights_sample);
        }
        results.append(host_values(output_flat));
    }
    return results;
}

// Each sample's values times the solved matrix, shaped as one output sample.
py::list matrix_road(py::handle self, const Private &s, py::handle input_prediction, Py_ssize_t samples_number) {
    py::list results;
    for (Py_ssize_t index = 0; index < samples_number; ++index) {
        py::object output_flat = weighted(hidden_or_flat(self, s, item(input_prediction, index)), s.get("__weights_matrix"));
        py::object dimensions = s.get("__output_dimensions");
        if (not_equals(dimensions, py::list())) output_flat = output_flat.attr("reshape")(*py::tuple(dimensions));
        results.append(host_values(output_flat));
    }
    return results;
}

// Clears the retry flag when the call that set it ends.
class RetryScope {
public:
    explicit RetryScope(const Private &s) : s_(s) { s_.set("__second_prediction", py::bool_(true)); }
    ~RetryScope() {
        PendingError pending;
        try {
            s_.set("__second_prediction", py::bool_(false));
        } catch (...) {
            PyErr_Clear();
        }
    }
    RetryScope(const RetryScope &) = delete;
    RetryScope &operator=(const RetryScope &) = delete;

private:
    const Private &s_;
};

}  // namespace

py::object predict(py::object self, py::object input_layer, py::object decimal_places) {
    const Private s = state(self);
    py::object current = input_layer;
    py::object places = decimal_places;
    std::optional<py::error_already_set> failure;
    Batch batch;
    bool batch_given = false;
    try {
        batch_given = batch_of(self, input_layer, batch);
        if (batch_given && batch.tensor.is_none()) {
            current = batch.rows;
            batch_given = false;
        } else {
            current = list_of(input_layer);
        }
        // The tensor constructor and the retry's walk recurse once per level:
        // data nested too deeply end here, without the retry.
        if (!batch_given) nesting::check(current, "input_layer");
    } catch (...) {
        report::report("VorlanTorch.predict", report::current_error(), errors_shown(self));
        return py::list();
    }
    try {
        places = py::int_(8);
        if (args::is_number(decimal_places)) {
            places = to_int(decimal_places);
            if (greater(py::int_(0), places)) places = py::int_(0);
        }
        if (batch_given) {
            // Every row (or number) of the batch becomes a one-element list of
            // it when the network was trained on flat inputs.
            current = batch_tensor(self, batch.tensor);
            if (args::truth(s.get("__one_dimensional_input"))) current = current.attr("unsqueeze")(1);
        } else if (args::truth(s.get("__one_dimensional_input"))) {
            current = one_value_rows(current);
        }
        py::object input_prediction =
            batch_given ? current : host::call_private(self, kClass, "__toTensor", py::arg("array") = current);
        if (!args::truth(s.get("__load_model"))) {
            host::call_private(self, kClass, "__standardizesAttributes", py::arg("for_list") = false);
        }
        py::object method_name = s.get("__method");
        if (equals(input_prediction.attr("dim")(), py::int_(1)) && equals(method_name, py::str("division_1d"))) {
            return adapt_output(s, host_values(multiply(input_prediction, s.get("__weights_vector"))), places);
        }
        const Py_ssize_t samples_number = item(input_prediction.attr("shape"), 0).cast<Py_ssize_t>();
        if (equals(method_name, py::str("division"))) {
            return adapt_output(s, division_road(self, s, input_prediction, samples_number), places);
        }
        return adapt_output(s, matrix_road(self, s, input_prediction, samples_number), places);
    } catch (...) {
        failure.emplace(report::current_error());
    }
    // One retry per call, with every innermost vector cut or padded to the
    // trained length; the call that retried clears the flag when it ends.
    try {
        py::object vector_length =
            host::call_private(self, kClass, "__countElementsPerVector", py::arg("input_tensor") = current);
        if (!args::truth(s.get("__second_prediction")) && not_equals(vector_length, s.get("__vector_length"))) {
            RetryScope retry(s);
            py::object adjusted = self.attr("toAdjustInnerLength")(py::arg("input_tensor") = current,
                                                                      py::arg("numeric_length") = s.get("__vector_length"));
            return self.attr("predict")(py::arg("input_layer") = adjusted, py::arg("decimal_places") = places);
        }
    } catch (...) {
        failure.emplace(report::current_error());
    }
    report::report("VorlanTorch.predict", *failure, errors_shown(self));
    return py::list();
}

}  // namespace vorlan::torchnet
