// One-pass solving of the core network on torch tensors (double precision).
//
// Features: the input rows, passed through the hidden layers when there are
// any (h = activation(h @ W + b) per layer, with random weights drawn at
// training from a fixed seed, or a fresh one with the stochastic factor); with
// `fx` the raw inputs stay beside the last hidden layer's output.
// Output weights, computed once from the desired outputs back to the features:
//   pseudo-inverse: W = pinv([features | 1]) @ outputs, the column of ones
//                   carrying the output bias; answer = [features | 1] @ W;
//   division:       each training sample gets its own weights, its outputs
//                   divided by the sum of its features (0 where that sum is 0);
//                   an answer uses the weights of the nearest training sample,
//                   scaled by the sum of the answer's own features.
// The `bias` and `learning_rate` of a training are folded into the solved
// weights: W = (W + bias) * learning_rate.
#include "siblings/vorlan/network.hpp"

#include "common/args.hpp"
#include "common/held_items.hpp"
#include "common/host_operators.hpp"
#include "common/nesting.hpp"
#include "common/probe.hpp"
#include "common/report.hpp"
#include "common/siblings.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

namespace vorlan::core {
namespace {

constexpr long long kSeed = 20240611;  // seed of the hidden weights of layer 0; layer k uses kSeed + k

using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

// torch.<name>, looked up at the call.
py::object torch(const char *name) { return host::import_from("torch", name); }
py::object float64() { return torch("float64"); }

// One sample as a flat row of doubles, with its shape.
std::vector<double> to_row(py::handle sample, std::vector<py::ssize_t> &shape) {
    py::object value = plain(sample);
    if (value.is_none()) throw py::type_error("a sample is None instead of a number or a list of numbers");
    Matrix array(value);  // raises for text, ragged lists and the like
    shape.assign(array.shape(), array.shape() + array.ndim());
    return std::vector<double>(array.data(), array.data() + array.size());
}

// rows x width tensor; rows are padded with zeros or cut to `width`.
py::object to_tensor(const std::vector<std::vector<double>> &rows, py::ssize_t width) {
    Matrix array({static_cast<py::ssize_t>(rows.size()), width});
    double *data = array.mutable_data();
    std::fill(data, data + array.size(), 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto count = std::min<py::ssize_t>(width, static_cast<py::ssize_t>(rows[i].size()));
        std::copy(rows[i].begin(), rows[i].begin() + count, data + static_cast<py::ssize_t>(i) * width);
    }
    return torch("from_numpy")(array);
}

py::object tensor(py::handle nested) { return torch("tensor")(nested, py::arg("dtype") = float64()); }

py::object ones_column(py::handle features) {
    return torch("ones")(py::make_tuple(features.attr("shape")[py::int_(0)], 1), py::arg("dtype") = float64());
}

py::object features(py::object inputs, const py::list &weights, const py::list &biases,
                    const std::string &activation, bool fx) {
    if (weights.empty()) return inputs;
    py::object functions;
    if (activation != "linear") functions = from_sibling("_activations", "ActivationFunctions")();
    py::object hidden = inputs;
    for (std::size_t k = 0; k < weights.size(); ++k) {
        hidden = hidden.attr("matmul")(weights[k]) + biases[k];
        if (functions) {
            hidden = functions.attr("apply")(py::arg("input_tensor") = hidden,
                                             py::arg("activation_function_name") = activation);
        }
    }
    if (!fx) return hidden;
    return torch("cat")(py::make_tuple(inputs, hidden), py::arg("dim") = 1);
}

py::list tensors_of(py::handle nested_lists) {
    py::list result;
    for (py::handle item : held_items(nested_lists)) result.append(tensor(item));
    return result;
}

// The number of values of one sample of this shape; -1 when no py::ssize_t holds it.
py::ssize_t product(const py::list &shape) {
    py::ssize_t result = 1;
    for (py::handle size : held_items(shape)) {
        if (__builtin_mul_overflow(result, size.cast<py::ssize_t>(), &result)) return -1;
    }
    return result;
}

[[noreturn]] void damaged(const std::string &what) { throw py::value_error("unusable network model: " + what); }

bool whole(py::handle value, long long low) {
    return args::exact_int(value) && value.cast<long long>() >= low;
}

}  // namespace

py::object plain(py::handle value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (probe::has_attr(value, "tolist") && !py::isinstance<py::str>(value)) return value.attr("tolist")();
    return py::reinterpret_borrow<py::object>(value);
}

bool is_sequence(py::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

py::list samples(py::handle value) {
    py::object items = plain(value);
    // A list of our own: the caller's list may change while samples are read.
    if (is_sequence(items)) return py::list(held_items(items));
    py::list single;
    single.append(items);
    return single;
}

Rows flatten(const py::list &items) {
    Rows rows;
    bool same_shape = true;
    for (py::handle item : held_items(items)) {
        std::vector<py::ssize_t> shape;
        rows.values.push_back(to_row(item, shape));
        if (rows.values.back().empty()) rows.empty_sample = true;
        if (rows.values.size() == 1) rows.shape = shape;
        same_shape = same_shape && shape == rows.shape;
        rows.width = std::max(rows.width, static_cast<py::ssize_t>(rows.values.back().size()));
    }
    if (!same_shape) rows.shape = {rows.width};
    return rows;
}

py::dict fit(const Rows &inputs, const Rows &outputs, const Settings &settings) {
    py::object x = to_tensor(inputs.values, inputs.width);
    py::object y = to_tensor(outputs.values, outputs.width);

    py::list weights, biases;
    py::ssize_t fan_in = inputs.width;
    for (std::size_t k = 0; k < settings.hidden.size(); ++k) {
        py::object generator = torch("Generator")();
        if (settings.stochastic) generator.attr("seed")();
        else generator.attr("manual_seed")(kSeed + static_cast<long long>(k));
        const auto neurons = static_cast<py::ssize_t>(settings.hidden[k]);
        auto draw = [&](py::tuple size) {
            return torch("randn")(size, py::arg("generator") = generator, py::arg("dtype") = float64());
        };
        weights.append(draw(py::make_tuple(fan_in, neurons)) / py::float_(std::sqrt(double(fan_in))));
        biases.append(draw(py::make_tuple(neurons)));
        fan_in = neurons;
    }
    py::object f = features(x, weights, biases, settings.activation, settings.fx);

    py::object solved;
    if (settings.pseudo_inverse) {
        py::object design = torch("cat")(py::make_tuple(f, ones_column(f)), py::arg("dim") = 1);
        solved = host::import_from("torch.linalg", "pinv")(design).attr("matmul")(y);
    } else {
        py::object sums = f.attr("sum")(py::arg("dim") = 1, py::arg("keepdim") = true);
        solved = torch("where")(sums.attr("__ne__")(0), y / sums, torch("zeros_like")(y));
    }
    solved = (solved + py::float_(settings.bias)) * py::float_(settings.learning_rate);

    py::dict model;
    model["method"] = settings.pseudo_inverse ? "pseudo-inverse" : "division";
    model["activation_function"] = settings.activation;
    model["fx"] = settings.fx;
    model["input_width"] = inputs.width;
    model["output_shape"] = py::cast(outputs.shape);
    py::list hidden_weights, hidden_biases;
    for (std::size_t k = 0; k < weights.size(); ++k) {
        hidden_weights.append(weights[k].attr("tolist")());
        hidden_biases.append(biases[k].attr("tolist")());
    }
    model["hidden_weights"] = hidden_weights;
    model["hidden_biases"] = hidden_biases;
    model["weights"] = solved.attr("tolist")();
    model["rows"] = settings.pseudo_inverse ? py::list() : py::list(f.attr("tolist")());
    return model;
}

py::list run(const py::dict &model, const py::list &items, int decimals) {
    const auto width = model["input_width"].cast<py::ssize_t>();
    std::vector<std::vector<double>> rows;
    for (py::handle item : held_items(items)) {
        std::vector<py::ssize_t> shape;
        rows.push_back(to_row(item, shape));
    }
    py::object x = to_tensor(rows, width);
    py::object f = features(x, tensors_of(model["hidden_weights"]), tensors_of(model["hidden_biases"]),
                            model["activation_function"].cast<std::string>(), model["fx"].cast<bool>());
    py::object weights = tensor(model["weights"]);
    py::object answers;
    if (model["method"].cast<std::string>() == "pseudo-inverse") {
        answers = torch("cat")(py::make_tuple(f, ones_column(f)), py::arg("dim") = 1).attr("matmul")(weights);
    } else {
        py::object nearest = torch("cdist")(f, tensor(model["rows"])).attr("argmin")(py::arg("dim") = 1);
        answers = f.attr("sum")(py::arg("dim") = 1, py::arg("keepdim") = true) * py::object(weights[nearest]);
    }
    py::list shape;
    shape.append(py::len(items));
    for (py::handle size : held_items(model["output_shape"])) shape.append(size);
    // Adding 0.0 turns the -0.0 that rounding can leave into 0.0.
    py::object rounded = host::import_from("numpy", "round")(answers.attr("numpy")(), decimals) + py::float_(0.0);
    return rounded.attr("reshape")(py::tuple(shape)).attr("tolist")();
}

namespace {

void check_parts(const py::handle &value) {
    if (!py::isinstance<py::dict>(value)) damaged("not a mapping");
    py::dict model = py::reinterpret_borrow<py::dict>(value);
    for (const char *key : {"method", "activation_function", "fx", "input_width", "output_shape", "hidden_weights",
                            "hidden_biases", "weights", "rows"}) {
        if (!model.contains(key)) damaged(std::string("no \"") + key + "\"");
    }
    const py::object method = model["method"];
    if (!py::isinstance<py::str>(method) || (method.cast<std::string>() != "pseudo-inverse" &&
                                             method.cast<std::string>() != "division")) {
        damaged("unknown method");
    }
    if (!py::isinstance<py::str>(model["activation_function"])) damaged("activation_function is not a text");
    if (!args::exact_bool(model["fx"])) damaged("fx is not a bool");
    if (!whole(model["input_width"], 1)) damaged("input_width is not a whole number of at least 1");
    if (!PyList_Check(model["output_shape"].ptr())) damaged("output_shape is not a list");
    for (py::handle size : held_items(model["output_shape"])) {
        if (!whole(size, 1)) damaged("output_shape holds something else than sizes");
    }
    nesting::check(model, "the model");
    if (!PyList_Check(model["hidden_weights"].ptr()) || !PyList_Check(model["hidden_biases"].ptr()) ||
        py::len(model["hidden_weights"]) != py::len(model["hidden_biases"])) {
        damaged("hidden layers do not pair weights with biases");
    }
    // Every hidden layer must take the previous one's width.
    auto fan_in = model["input_width"].cast<py::ssize_t>();
    py::list biases = tensors_of(model["hidden_biases"]);
    py::list weights = tensors_of(model["hidden_weights"]);
    for (std::size_t k = 0; k < weights.size(); ++k) {
        const py::object size = weights[k].attr("shape");
        if (py::len(size) != 2 || size[py::int_(0)].cast<py::ssize_t>() != fan_in ||
            py::len(biases[k].attr("shape")) != 1 || biases[k].attr("numel")().cast<py::ssize_t>() != size[py::int_(1)].cast<py::ssize_t>()) {
            damaged("hidden layer " + std::to_string(k) + " does not fit the previous layer");
        }
        fan_in = size[py::int_(1)].cast<py::ssize_t>();
    }
    py::object solved = tensor(model["weights"]);
    if (py::len(solved.attr("shape")) != 2 || solved.attr("shape")[py::int_(1)].cast<py::ssize_t>() !=
                                                   product(py::list(model["output_shape"]))) {
        damaged("weights do not fit the output shape");
    }
    // The declared input width must be the one the arrays were solved for,
    // before anything of that width is made.
    const auto input_width = model["input_width"].cast<py::ssize_t>();
    const py::ssize_t feature_count =
        weights.empty() ? input_width : fan_in + (model["fx"].cast<bool>() ? input_width : 0);
    const auto solved_rows = solved.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    if (method.cast<std::string>() == "division") {
        py::object rows = tensor(model["rows"]);
        if (py::len(rows.attr("shape")) != 2 || rows.attr("shape")[py::int_(0)].cast<py::ssize_t>() != solved_rows ||
            rows.attr("shape")[py::int_(1)].cast<py::ssize_t>() != feature_count) {
            damaged("rows do not pair with the weights");
        }
    } else if (solved_rows != feature_count + 1) {
        damaged("weights do not fit the input width");
    }
    // A trial answer catches every remaining mismatch of sizes.
    py::list zeros, trial;
    for (py::ssize_t i = 0; i < model["input_width"].cast<py::ssize_t>(); ++i) zeros.append(0.0);
    trial.append(zeros);
    run(model, trial, 8);
}

}  // namespace

void check(const py::handle &model) {
    try {
        check_parts(model);
    } catch (...) {
        py::error_already_set error = report::current_error();
        if (error.matches(PyExc_ValueError) &&
            report::error_text(error).rfind("unusable network model: ", 0) == 0) {
            throw error;
        }
        damaged(report::error_text(error));
    }
}

}  // namespace vorlan::core
