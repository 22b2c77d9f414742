// Internal declarations of the VorlanTransformer class: a torch module whose
// weight matrix is solved in one pass by its own training method.
//
// All state lives in mangled private attributes of the instance
// (`_VorlanTransformer__training_method`, ...) and in the registered parameter
// `weights`; the private transforms are reached through the instance, so a
// method replaced on the instance is the one used.
#pragma once

#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/report.hpp"

#include <string>
#include <utility>

namespace vorlan::transformer_layer {
namespace py = pybind11;

inline constexpr const char *kClass = "VorlanTransformer";

inline Private state(py::handle self) { return Private(self, kClass); }

// Runs body(); on a failure prints "ERROR in VorlanTransformer.<method>: <text>"
// (always) and returns fallback().
template <class Body, class Fallback>
auto guarded(const char *method, Body &&body, Fallback &&fallback) -> decltype(body()) {
    return report::guarded(std::string(kClass) + "." + method, true, false, std::forward<Body>(body),
                           std::forward<Fallback>(fallback));
}

// A global of this module as it stands now (`global_tensor`, `default_tensor`).
py::object module_global(const char *name);

// The tensor argument rule of training and the forward pass: a plain tensor is
// kept, an exact list or tuple goes through `global_tensor`, anything else
// (tensor subclasses included) becomes `default_tensor`.
py::object tensor_argument(py::handle value);

// Host operators (common/host_operators.hpp).
using host::add;
using host::divide;
using host::equals;
using host::item;
using host::less;
using host::matmul;
using host::multiply;
using host::remainder;
using host::steal;
using host::to_int;
using host::unpack_pair;

// value[:stop] along the first dimension
py::object head(py::handle value, py::handle stop);
Py_ssize_t dimensions(py::handle tensor);                  // tensor.dim()
py::object size(py::handle tensor, Py_ssize_t dimension);  // tensor.shape[dimension], IndexError past the end
// The shape after the first dimension, as a list.
py::list trailing_shape(py::handle tensor);

// Methods, in the order of the class.
void init(py::object self, py::object input_dim, py::object output_dim, py::object activation_function,
          py::object interaction, py::object bias, py::object device);
py::object apply_activation(py::object self, py::object input_tensor_param, py::object activation_name_str_param);
py::object apply_hidden_layers(py::object self, py::object input_batch_tensor_param, py::object final_activation_name);
py::object add_features(py::object self, py::object input_tensor_param);
py::object train_layer(py::object self, py::object x, py::object y, py::object activation_function, py::object bias,
                       py::object learning_rate, py::object quantization, py::object method_name,
                       py::object hidden_layers);
py::object forward(py::object self, py::object x);

}  // namespace vorlan::transformer_layer
