// Tensor conversion and the two forms of the weight attributes: the tensor
// form used while computing and the list form (nested lists rounded to the
// quantization) that training leaves behind for export.
#include "vorlan_torch/vorlan_torch.hpp"

#include "common/nesting.hpp"

#include <array>
#include <optional>

namespace vorlan::torchnet {
namespace {

// The six weight attributes, in the order they are converted; the tensor
// direction leaves the last one (the output shape) as it is.
constexpr std::array<const char *, 6> kWeightAttributes{"__weights_vector", "__hidden_weights", "__hidden_biases",
                                                        "__weights_list",   "__weights_matrix", "__output_dimensions"};

bool is_mps(py::handle device) { return equals(device.attr("type"), py::str("mps")); }

// Element type of a new tensor: the configured one (`dtype`, when not None);
// else 32-bit floats for the pseudo-inverse method or an "mps" device; else
// nothing, for the type inferred from the data.
std::optional<py::object> chosen_type(const Private &s, py::object dtype, py::handle device) {
    if (!dtype.is_none()) return dtype;
    if (equals(s.get("__method"), py::str("pseudo-inverse")) || is_mps(device)) return s.get("__torch_float32");
    return std::nullopt;
}

// A new tensor of the chosen element type (see chosen_type), on the device.
py::object torch_tensor(const Private &s, py::handle data) {
    py::object dtype = s.get("__dtype");
    py::object constructor = s.get("__torch_tensor");
    py::object device = s.get("__device");
    if (auto type = chosen_type(s, dtype, device)) {
        return constructor(data, py::arg("dtype") = *type, py::arg("device") = device);
    }
    return constructor(data).attr("to")(device);
}

// A list or tuple of equal-shaped tensors (rows of a batch) becomes one tensor
// with a leading dimension over them, under the same element-type rule. The
// tensor constructor refuses such lists, and without this step they would be
// left as a list of tensors that no computation accepts.
bool stack_tensors(const Private &s, py::handle data, py::object &result) {
    if (!exact_list_or_tuple(data) || py::len(data) == 0) return false;
    py::object tensor_class = s.get("__tensor_torch");
    for (py::handle element : held_items(data)) {
        if (!py::isinstance(element, tensor_class)) return false;
    }
    py::object stacked = s.get("__torch_stack")(data).attr("detach")();
    py::object dtype = s.get("__dtype");
    py::object device = s.get("__device");
    auto type = chosen_type(s, dtype, device);
    result = type ? stacked.attr("to")(py::arg("device") = device, py::arg("dtype") = *type) : stacked.attr("to")(device);
    return true;
}

// Its callers check the nesting of `structure` first (nesting::check).
py::object convert_tensors_to_list(py::handle structure, py::handle tensor_class) {
    if (py::isinstance(structure, tensor_class)) return structure.attr("tolist")();
    if (PyList_Check(structure.ptr()) || PyTuple_Check(structure.ptr())) {
        py::list items;
        for (py::handle element : held_items(structure)) items.append(convert_tensors_to_list(element, tensor_class));
        if (PyList_CheckExact(structure.ptr())) return items;
        return py::type::of(structure)(items);
    }
    if (PyDict_Check(structure.ptr())) {
        py::dict converted;
        for (py::handle pair : held_items(structure.attr("items")())) {
            auto [key, value] = unpack_pair(pair);
            converted[key] = convert_tensors_to_list(value, tensor_class);
        }
        return converted;
    }
    return py::reinterpret_borrow<py::object>(structure);
}

// Tensors inside the value become nested lists: a list of tensors is stacked
// first (or converted one by one when there are several hidden layers, whose
// shapes may differ); anything else is left as it is.
py::object prepare_array(const Private &s, py::handle array, py::handle type_tensor) {
    py::object result;
    if (attempt([&] {
            const Py_ssize_t hidden_count = py::len(s.get("__hidden_weights"));
            if (exact_list_or_tuple(array) && py::len(array) > 0 && py::type::of(item(array, 0)).is(type_tensor)) {
                if (hidden_count < 2) {
                    result = s.get("__torch_stack")(array).attr("tolist")();
                } else {
                    py::list lists;
                    for (py::handle element : held_items(array)) lists.append(element.attr("tolist")());
                    result = std::move(lists);
                }
            } else if (py::type::of(array).is(type_tensor)) {
                result = array.attr("tolist")();
            } else {
                result = py::reinterpret_borrow<py::object>(array);
            }
        })) {
        return result;
    }
    if (attempt([&] {
            nesting::check(array, "a weight attribute");
            result = convert_tensors_to_list(array, s.get("__tensor_torch"));
        })) {
        return result;
    }
    return py::reinterpret_borrow<py::object>(array);
}

// Rounded to the quantization with NumPy (half to even); None keeps the value.
py::object rounds_elements(const Private &s, py::handle elements) {
    py::object quantization = s.get("__quantization");
    if (quantization.is_none()) return py::reinterpret_borrow<py::object>(elements);
    return rounded_array(s.get("__numpy_array")(elements), quantization).attr("tolist")();
}

py::object list_form(const Private &s, py::handle array, py::handle type_tensor) {
    py::object current = py::reinterpret_borrow<py::object>(array);
    attempt([&] {
        current = prepare_array(s, array, type_tensor);
        current = rounds_elements(s, current);
    });
    return current;
}

// The element type the tensor constructor infers for the host values of
// `tensor` (its first element stands for all: a tensor holds one type).
py::object inferred_type(py::handle tensor) {
    py::object first = tensor.attr("reshape")(-1)[py::int_(0)].attr("item")();
    py::list one;
    one.append(first);
    return host::import_from("torch", "tensor")(one).attr("dtype");
}

}  // namespace

bool batch_of(py::handle self, py::handle value, Batch &batch) {
    const Private s = state(self);
    const bool tensor = py::isinstance(value, s.get("__tensor_torch"));
    bool array = false;
    if (!tensor) {
        py::object numpy = host::import_from("sys", "modules").attr("get")("numpy");
        array = !numpy.is_none() && py::isinstance(value, numpy.attr("ndarray"));
    }
    if (!tensor && !array) return false;
    const Py_ssize_t dimensions = value.attr("ndim").cast<Py_ssize_t>();
    if (dimensions < 1) return false;
    batch.rows = py::list();
    batch.flat = false;
    batch.tensor = py::none();
    py::object data;
    if (tensor) {
        data = value.attr("detach")();
    } else if (!attempt([&] { data = host::import_from("torch", "as_tensor")(value); })) {
        batch.rows = list_of(value.attr("tolist")());
        return true;
    }
    if (equals(data.attr("numel")(), py::int_(0))) {
        batch.rows = list_of(data.attr("tolist")());
        return true;
    }
    batch.tensor = data;
    batch.flat = dimensions == 1;
    return true;
}

py::object batch_tensor(py::handle self, py::handle tensor) {
    const Private s = state(self);
    py::object dtype = s.get("__dtype");
    py::object device = s.get("__device");
    auto type = chosen_type(s, dtype, device);
    return tensor.attr("to")(py::arg("device") = device, py::arg("dtype") = type ? *type : inferred_type(tensor));
}

py::object tensor_form(py::handle self, py::handle value, py::handle type_tensor) {
    const Private s = state(self);
    py::object current = py::reinterpret_borrow<py::object>(value);
    attempt([&] {
        nesting::check(value, "a weight attribute");
        current = prepare_array(s, value, type_tensor);
        if (exact_list_or_tuple(current)) {
            current = host::call_private(self, kClass, "__toTensor", py::arg("array") = current);
        }
    });
    return current;
}

py::object to_tensor(py::object self, py::object array) {
    const Private s = state(self);
    py::object result;
    // The tensor constructor recurses once per level of nesting.
    if (!attempt([&] { nesting::check(array, "the array"); })) {
        return guarded(
            self, "__toTensor", [&]() -> py::object { nesting::check(array, "the array"); return array; },
            [&] { return array; });
    }
    if (attempt([&] { result = torch_tensor(s, array); })) return result;
    bool stacked = false;
    if (attempt([&] { stacked = stack_tensors(s, array, result); }) && stacked) return result;
    if (attempt([&] {
            py::list tensors;
            for (py::handle element : py::iter(array)) tensors.append(torch_tensor(s, element));
            result = std::move(tensors);
        })) {
        return result;
    }
    return guarded(
        self, "__toTensor", [&]() -> py::object { return s.get("__torch_tensor")(array); }, [&] { return array; });
}

py::object standardize_attributes(py::object self, py::object for_list) {
    try {
        const Private s = state(self);
        py::object type_tensor = reference_tensor_type(self);
        if (args::truth(for_list)) {
            for (const char *attribute : kWeightAttributes) {
                s.set(attribute, list_form(s, s.get(attribute), type_tensor));
            }
        } else {
            for (std::size_t i = 0; i + 1 < kWeightAttributes.size(); ++i) {
                s.set(kWeightAttributes[i], tensor_form(self, s.get(kWeightAttributes[i]), type_tensor));
            }
        }
    } catch (...) {
        py::error_already_set error = report::current_error();
        if (errors_shown(self)) {
            std::string shown = "?";
            attempt([&] { shown = args::utf8(args::text(for_list)); });
            report::print_line("ERROR in VorlanTorch.__standardizesAttributes with for_list equal to " + shown + ": " +
                               report::error_text(error));
        }
    }
    return py::none();
}

}  // namespace vorlan::torchnet
