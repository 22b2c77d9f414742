// Internal declarations of the VorlanTorch class: a Vorlan network on torch
// tensors, trained in one pass by division or by a pseudo-inverse.
//
// All state lives in mangled private attributes of the instance
// (`_VorlanTorch__weights_list`, ...) and every method reaches the others
// through the instance, with keyword arguments, so that a method replaced on
// the instance is the one used.
#pragma once

#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/held_items.hpp"
#include "common/host_operators.hpp"
#include "common/report.hpp"

#include <string>
#include <utility>

namespace vorlan::torchnet {
namespace py = pybind11;

inline constexpr const char *kClass = "VorlanTorch";

inline Private state(py::handle self) { return Private(self, kClass); }

// The gate of the error report: the truth of `__show_errors`, True when it
// cannot be read.
bool errors_shown(py::handle self);

// Runs body(); on a failure prints "ERROR in VorlanTorch.<method>: <text>"
// when the gate is open and returns fallback().
template <class Body, class Fallback>
auto guarded(py::handle self, const std::string &method, Body &&body, Fallback &&fallback) -> decltype(body()) {
    return report::guarded(std::string(kClass) + "." + method, errors_shown(self), false,
                           std::forward<Body>(body), std::forward<Fallback>(fallback));
}

// Runs body() and tells whether it completed; an Exception-family failure is
// swallowed (others pass through).
template <class Body>
bool attempt(Body &&body) {
    try {
        body();
        return true;
    } catch (...) {
        report::current_error();
        return false;
    }
}

// Host operators (common/host_operators.hpp).
using host::add;
using host::divide;
using host::equals;
using host::greater;
using host::item;
using host::matmul;
using host::multiply;
using host::not_equals;
using host::to_float;
using host::to_int;
using host::unpack_pair;

// sample @ weights; tensors of different element types (whole-number or
// float64 data against float32 weights) are first brought to their promoted type.
py::object weighted(py::handle sample, py::handle weights);
// The tensor itself when it holds floating-point numbers, else a float32 copy;
// a network of a declared whole-number type keeps its tensors as they are.
py::object floating(const Private &s, py::handle tensor);

bool exact_list_or_tuple(py::handle value);
// A new list of the elements of an exact list or tuple, else [value].
py::list list_of(py::handle value);
// [[value] for value in values]: every value as a one-element row.
py::list one_value_rows(py::handle values);
// An empty weight container of either form: a tensor without elements or a
// sized value of length 0.
bool empty_container(py::handle value);
// Type of the tensor that `__toTensor` makes of an empty list.
py::object reference_tensor_type(py::handle self);

// Rounding to `decimals` places (a host int of at least 0); see rounding.cpp.
py::object rounded_tensor(py::handle tensor, py::handle decimals);
py::object rounded_array(py::handle array, py::handle decimals);
bool beyond_decimals(py::handle dtype_info, py::handle decimals);  // finfo of the type

// Training and prediction data given as a tensor or a NumPy array. With two or
// more dimensions it is the batch of its rows, with one a flat sequence of
// numbers: as its nested-list form `value.tolist()` would be, without the host
// lists. `tensor` is its tensor with the element type and device that
// __toTensor gives that nested-list form; when no tensor can be made of it
// (an array of objects, or no elements) `rows` holds that nested-list form.
struct Batch {
    py::object tensor;  // None when `rows` is to be used
    py::list rows;
    bool flat = false;  // one dimension with elements
};
// The batch form of `value`, or nothing for any other value (lists, tuples,
// numbers and zero-dimensional tensors keep their own rules).
bool batch_of(py::handle self, py::handle value, Batch &batch);
// Converts a batch's tensor (after the method is known: it decides the type).
py::object batch_tensor(py::handle self, py::handle tensor);

// Weight attributes turned into the tensor form one by one (the tensor
// direction of `__standardizesAttributes`).
py::object tensor_form(py::handle self, py::handle value, py::handle type_tensor);

// Refuses (ValueError) a value that holds, anywhere in its lists, tuples,
// dicts and sets, a tensor whose metadata promises more data than its storage
// holds (expanded or overlapping strides, a view past the storage), a tensor of
// another layout than plain strided (sparse, nested), or one with more data
// than the kit's cap on decoded data; see stored_tensors.cpp. No data is read.
void check_stored_tensors(const Private &s, py::handle value);

// Tells whether a getParameters of this class failed (and returned its
// fallback) while the object lived; a replaced getParameters leaves it false.
class ParametersRead {
public:
    ParametersRead();
    ~ParametersRead();
    bool failed() const;
    ParametersRead(const ParametersRead &) = delete;
    ParametersRead &operator=(const ParametersRead &) = delete;

private:
    int previous_;
};
// Called by getParameters when it falls back.
void parameters_fell_back();

// Methods, in the order of the class.
void init(py::object self, py::object device, py::object dtype, py::object show_errors);
py::object to_tensor(py::object self, py::object array);
py::object standardize_attributes(py::object self, py::object for_list);
py::object apply_hidden_layers(py::object self, py::object input_vector, py::object activation_function);
py::object count_elements_per_vector(py::object self, py::object input_tensor);
py::object adjust_inner_length(py::object self, py::object input_tensor, py::object numeric_length);
py::object add_hidden_layer(py::object self, py::object num_neurons, py::object activation_function);
py::object train(py::object self, py::object input_layer, py::object output_layer, py::object activation_function,
                 py::object bias, py::object learning_rate, py::object quantization, py::object method,
                 py::object progress);
py::object get_parameters(py::object self);
py::object set_parameters(py::object self, py::object parameters);
py::object save_model(py::object self, py::object model_path, py::object progress);
py::object load_model(py::object self, py::object model_path, py::object progress);
py::object predict(py::object self, py::object input_layer, py::object decimal_places);

}  // namespace vorlan::torchnet
