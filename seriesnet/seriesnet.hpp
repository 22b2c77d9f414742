// The time-series predictor VorlanTimeSeries: memories of the trained series,
// training through the core network `Vorlan` and multi-step prediction.
#pragma once

#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/report.hpp"

#include <pybind11/pybind11.h>

namespace vorlan::series {
namespace py = pybind11;

constexpr const char *kClass = "VorlanTimeSeries";

inline Private state(py::handle self) { return Private(self, kClass); }
inline std::string where(const char *method) { return std::string(kClass) + "." + method; }

// Owned result of a C-API call that returns a new reference (or NULL with an error set),
// and a == b by its truth value (common/host_operators.hpp).
using host::equals;
using host::steal;
// value[index], value[start:stop] (None leaves an end open), for any sequence type.
py::object item_at(py::handle value, Py_ssize_t index);
py::object slice_of(py::handle value, py::handle start, py::handle stop);
// [value]
py::list one_element(py::handle value);

// The element-wise mean over the first dimension (float32), as the private
// method `__reduce` computes it, called through the instance.
py::object reduce_through(py::handle self, py::handle array);

// Methods of the class (training.cpp, prediction.cpp).
py::object add_hidden_layer(py::object self, py::object num_neurons);
py::object train(py::object self, py::object input_layer, py::object interaction, py::object activation_function,
                 py::object bias, py::object learning_rate, py::object stochastic_factor);
py::object save_model(py::object self, py::object model_path);
py::object load_model(py::object self, py::object model_path);
py::object predict(py::object self, py::object predictions, py::object decimal_places);

// Long-term memory continuation (continuation.cpp). `memory` is the memory as
// a float64 array, converted once per prediction from `memory_list`.
py::object continue_memory(py::handle numpy, py::handle input_layer, py::handle memory_list, py::handle memory,
                           py::handle divider, bool return_as_list);
py::list nested_mean(py::handle numpy, py::object a, py::object b);

// Product of every number inside a nested num_neurons structure (training.cpp).
py::object multiply_nested(py::handle items);

}  // namespace vorlan::series
