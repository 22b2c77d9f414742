// The arithmetic of the core network, kept apart from the class around it.
//
// Data arrive as host values: a list (or tuple, tensor, array) whose items are
// the samples. A sample is a number or a nested list of numbers; it is
// flattened into one row, and rows of different lengths are zero-padded to the
// longest. The shape of one output sample is remembered so that answers come
// back nested like the outputs the network was trained on.
//
// A trained model is a plain mapping of lists and numbers (see `fit`), so it
// is written to and read from the model file as it is.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vorlan::core {
namespace py = pybind11;

// Upper bound of the neurons of one hidden layer: a hidden layer holds a
// weight matrix of (inputs x neurons) values, drawn at every training.
constexpr long long kMaxNeurons = 1 << 16;

struct Rows {
    std::vector<std::vector<double>> values;  // one flattened row per sample
    std::vector<py::ssize_t> shape;           // shape of one sample when all share it, else {width}
    py::ssize_t width = 0;                    // length of the longest row
    bool empty_sample = false;                // some sample holds no numbers
};

struct Settings {
    bool pseudo_inverse = true;      // false: division per sample
    std::string activation = "linear";
    double bias = 0.0;
    double learning_rate = 1.0;
    bool stochastic = false;         // hidden weights from a fresh random seed
    bool fx = true;                  // raw inputs kept beside the hidden features
    std::vector<long long> hidden;   // neurons of the hidden layers taking part
};

// Tensors and arrays become nested lists; other values are returned as they are.
py::object plain(py::handle value);
bool is_sequence(py::handle value);  // list or tuple (after `plain`)

// The samples of `value`: the items of a list or tuple, or the value itself as
// the only sample.
py::list samples(py::handle value);

// Rows of the samples; `empty_sample` tells whether one of them holds no number.
Rows flatten(const py::list &items);

// Solves the output weights in one pass and returns the model mapping:
//   "method"               "pseudo-inverse" or "division"
//   "activation_function"  activation applied after every hidden layer
//   "fx"                   whether the raw inputs sit beside the hidden features
//   "input_width"          length of an input row (inputs are padded or cut to it)
//   "output_shape"         shape of one output sample ([] for a number)
//   "hidden_weights"       per hidden layer, an (inputs x neurons) matrix
//   "hidden_biases"        per hidden layer, one value per neuron
//   "weights"              pseudo-inverse: (features + 1) x outputs, the last row
//                          belonging to the bias column; division: one row of
//                          weights per training sample
//   "rows"                 division only: the feature row of every training sample
py::dict fit(const Rows &inputs, const Rows &outputs, const Settings &settings);

// Answers for `items` (samples), each nested in the model's output shape and
// rounded to `decimals` places (half to even).
py::list run(const py::dict &model, const py::list &items, int decimals);

// Raises ValueError unless `model` is a mapping that `run` can use.
void check(const py::handle &model);

}  // namespace vorlan::core
