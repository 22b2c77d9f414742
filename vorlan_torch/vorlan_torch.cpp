// The module `_vorlan_torch`: the VorlanTorch class and its constructor.
#include "vorlan_torch/vorlan_torch.hpp"

#include "common/module.hpp"
#include "common/siblings.hpp"

#include <array>
#include <optional>

namespace vorlan::torchnet {

// ---------------------------------------------------------------- helpers

bool errors_shown(py::handle self) {
    // When the flag cannot be read, the failure is reported and the gate stays open, so errors are
    // shown.
    try {
        return args::truth(state(self).get("__show_errors"));
    } catch (...) {
        report::current_error();
        return true;
    }
}

// Only values with both tensor methods count. An int64 tensor gives true, a float32 or complex
// tensor false, and a plain list false.
static bool holds_whole_numbers(py::handle value) {
    if (!probe::has_attr(value, "is_floating_point") || !probe::has_attr(value, "is_complex")) return false;
    return !args::truth(value.attr("is_floating_point")()) && !args::truth(value.attr("is_complex")());
}

py::object weighted(py::handle sample, py::handle weights) {
    // Tensors of two element types (whole numbers against float32 weights, or
    // float64 data against them) meet in the type both promote to.
    if (probe::has_attr(sample, "dtype") && probe::has_attr(weights, "dtype") && probe::has_attr(sample, "to") &&
        probe::has_attr(weights, "to") && !sample.attr("dtype").is(weights.attr("dtype"))) {
        py::object common = host::import_from("torch", "promote_types")(sample.attr("dtype"), weights.attr("dtype"));
        return matmul(sample.attr("to")(common), weights.attr("to")(common));
    }
    return matmul(sample, weights);
}

py::object floating(const Private &s, py::handle tensor) {
    // Only a network of floating-point type (or of no declared type) computes in
    // floats: a whole-number network keeps its type and reports what fails.
    py::object dtype = s.get("__dtype");
    // is_floating_point is read here as an attribute of the declared type, not called. A declared
    // type without a true flag returns the tensor unchanged.
    if (!dtype.is_none() && !(probe::has_attr(dtype, "is_floating_point") && args::truth(dtype.attr("is_floating_point")))) {
        return py::reinterpret_borrow<py::object>(tensor);
    }
    // Only whole-number tensors are copied to float32; floating and complex tensors are returned
    // as they are.
    if (holds_whole_numbers(tensor)) return tensor.attr("to")(s.get("__torch_float32"));
    return py::reinterpret_borrow<py::object>(tensor);
}

// Subclasses of list or tuple fail the exact checks, so list_of wraps them whole.
bool exact_list_or_tuple(py::handle value) { return PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()); }

py::list list_of(py::handle value) {
    // PySequence_List makes a new list, so a tuple (1, 2) becomes [1, 2] and a given list is never
    // shared.
    if (exact_list_or_tuple(value)) return host::steal<py::list>(PySequence_List(value.ptr()));
    py::list result;
    result.append(value);
    return result;
}

py::list one_value_rows(py::handle values) {
    py::list rows;
    for (py::handle value : held_items(values)) {
        py::list row;
        row.append(value);
        rows.append(row);
    }
    return rows;
}

bool empty_container(py::handle value) {
    // A tensor counts by element count, so one of shape (0, 3) is empty; other values count by
    // len.
    if (probe::has_attr(value, "numel")) return equals(value.attr("numel")(), py::int_(0));
    return py::len(value) == 0;
}

py::object reference_tensor_type(py::handle self) {
    // The empty list goes through the instance's __toTensor, so the type follows whatever that
    // method makes.
    py::object empty = host::call_private(self, kClass, "__toTensor", py::arg("array") = py::list());
    return py::type::of(empty);
}

// ---------------------------------------------------------------- constructor

namespace {

// The names the constructor imports, in the order of its import statements. A
// failed import leaves this and every later name unbound.
enum Name : std::size_t {
    // kNameCount stays last: it is the number of names and the size of both arrays below.
    kFilterWarnings, kEnviron, kDeviceDetection, kTensor, kTensorClass, kFloat32, kArray, kStack,
    kActivationFunctions, kRandn, kTqdm, kPinverse, kBytesIO, kSave, kPath, kLoad, kNameCount
};

// Indexed by Name, so its order must match the enum; only the error message of an unbound name
// reads it.
constexpr std::array<const char *, kNameCount> kNames{
    "filterwarnings", "environ", "DeviceDetection", "tensor", "Tensor", "float32", "array", "stack",
    "ActivationFunctions", "randn", "tqdm", "pinverse", "BytesIO", "save", "path", "load"};

class Imports {
public:
    void bind(Name name, py::object value) { values_[name] = std::move(value); }
    // Reading a name that was never bound raises UnboundLocalError naming that import, instead of
    // handing out an empty object.
    const py::object &operator[](Name name) const {
        if (!values_[name]) {
            PyErr_Format(PyExc_UnboundLocalError,
                         "cannot access local variable '%s' where it is not associated with a value", kNames[name]);
            throw py::error_already_set();
        }
        return *values_[name];
    }

private:
    // Every slot starts empty; only bind fills one.
    std::array<std::optional<py::object>, kNameCount> values_;
};

// One import statement per step; the first failure ends the block.
void import_all(Imports &names) {
    // A failing import throws out of this function, so the names bound before it stay bound and
    // the later ones stay empty.
    names.bind(kFilterWarnings, host::import_from("warnings", "filterwarnings"));
    names.bind(kEnviron, host::import_from("os", "environ"));
    names.bind(kDeviceDetection, from_sibling("_device_detection", "DeviceDetection"));
    {
        py::object tensor = host::import_from("torch", "tensor");
        py::object tensor_class = host::import_from("torch", "Tensor");
        names.bind(kTensor, tensor);
        names.bind(kTensorClass, tensor_class);
    }
    names.bind(kFloat32, host::import_from("torch", "float32"));
    names.bind(kArray, host::import_from("numpy", "array"));
    names.bind(kStack, host::import_from("torch", "stack"));
    names.bind(kActivationFunctions, from_sibling("_activations", "ActivationFunctions"));
    names.bind(kRandn, host::import_from("torch", "randn"));
    names.bind(kTqdm, host::import_from("tqdm", "tqdm"));
    names.bind(kPinverse, host::import_from("torch", "pinverse"));
    names.bind(kBytesIO, host::import_from("io", "BytesIO"));
    names.bind(kSave, host::import_from("torch", "save"));
    names.bind(kPath, host::import_from("os", "path"));
    names.bind(kLoad, host::import_from("torch", "load"));
}

// Process settings, then the instance state in its fixed order.
void store_state(const Private &s, const Imports &names, py::object device, py::object dtype) {
    // Filters warnings and sets an environment variable for the whole process, not just this
    // instance.
    names[kFilterWarnings]("ignore");
    names[kEnviron]["PYTORCH_ENABLE_MPS_FALLBACK"] = "1";
    s.set("__dtype", dtype);
    // The device comes from a new DeviceDetection's getDevice, given the constructor's device
    // argument (None by default).
    s.set("__device", names[kDeviceDetection]().attr("getDevice")(py::arg("device") = device));
    s.set("__torch_tensor", names[kTensor]);
    s.set("__torch_float32", names[kFloat32]);
    s.set("__tensor_torch", names[kTensorClass]);
    s.set("__numpy_array", names[kArray]);
    s.set("__quantization", py::none());
    s.set("__torch_stack", names[kStack]);
    // Weight containers start as empty lists, which empty_container counts as no weights, so the
    // first training draws the hidden weights.
    s.set("__weights_vector", py::list());
    s.set("__hidden_weights", py::list());
    s.set("__hidden_biases", py::list());
    s.set("__weights_list", py::list());
    s.set("__weights_matrix", py::list());
    py::list dimensions;
    dimensions.append(1);
    // The output dimensions start as [1] until a training records the target's shape.
    s.set("__output_dimensions", dimensions);
    s.set("__activations", names[kActivationFunctions]);
    s.set("__hidden_layers", py::list());
    s.set("__one_dimensional_input", py::int_(0));
    s.set("__one_dimensional_output", py::int_(0));
    // Defaults that train and the other methods overwrite: method "division", activation "linear"
    // and a vector length of 1.
    s.set("__method", py::str("division"));
    s.set("__torch_randn", names[kRandn]);
    s.set("__tqdm", names[kTqdm]);
    s.set("__torch_pinverse", names[kPinverse]);
    s.set("__activation_function", py::str("linear"));
    s.set("__vector_length", py::int_(1));
    s.set("__bytes_io", names[kBytesIO]);
    s.set("__torch_save", names[kSave]);
    s.set("__os_path", names[kPath]);
    s.set("__torch_load", names[kLoad]);
    s.set("__load_model", py::bool_(false));
    s.set("__second_prediction", py::bool_(false));
}

}  // namespace

void init(py::object self, py::object device, py::object dtype, py::object show_errors) {
    const Private s = state(self);
    // The gate defaults to open; a non-number show_errors, such as a string, leaves it open.
    bool gate = true;
    try {
        if (args::is_number(show_errors)) gate = args::truth(show_errors);
    } catch (...) {
        report::current_error();
        gate = true;
    }
    // Stored before any import, so later methods can read the gate even when the imports fail.
    s.set("__show_errors", py::bool_(gate));

    Imports names;
    try {
        import_all(names);
    } catch (...) {
        // An import failure is printed only when the gate is open; construction continues with
        // whatever names were bound.
        py::error_already_set error = report::current_error();
        if (gate) report::print_line("ERROR when importing in VorlanTorch.__init__: " + report::error_text(error));
    }
    // store_state runs even after a failed import and stops at its first unbound name, which the
    // guard reports; the fallback does nothing.
    report::guarded("VorlanTorch.__init__", gate, false, [&] { store_state(s, names, device, dtype); }, [] {});
}

// ---------------------------------------------------------------- module

namespace {

void define(py::module_ &m) {
    // torch.nn.Module is exposed on the module, and the class below takes it as its base.
    m.attr("Module") = host::import_from("torch.nn", "Module");

    ClassBuilder cls(m, kClass, py::make_tuple(m.attr("Module")));
    cls.def("__init__", &init, py::arg("device") = py::none(), py::arg("dtype") = py::none(),
            py::arg("show_errors") = true);
    // The torch base's __repr__ reads what its constructor makes, which this
    // class never calls: the network shows itself as a module without children.
    cls.def("__repr__", [](py::object self) { return py::str(py::type::of(self).attr("__name__")) + py::str("()"); });
    // The private helpers are registered as methods, so the calls through the instance above reach
    // them or their replacements.
    cls.def("__toTensor", &to_tensor, py::arg("array") = py::list());
    cls.def("__standardizesAttributes", &standardize_attributes, py::arg("for_list") = true);
    cls.def("__applyHiddenLayers", &apply_hidden_layers, py::arg("input_vector") = py::list(),
            py::arg("activation_function") = "linear");
    cls.def("__countElementsPerVector", &count_elements_per_vector, py::arg("input_tensor") = py::list());
    cls.def("toAdjustInnerLength", &adjust_inner_length, py::arg("input_tensor") = py::list(),
            py::arg("numeric_length") = py::none());
    cls.def("addHiddenLayer", &add_hidden_layer, py::arg("num_neurons") = 1, py::arg("activation_function") = "linear");
    // These defaults match normalise's fallbacks: bias 0.0, learning rate 1.0, no quantization,
    // method "division" and no bar.
    cls.def("train", &train, py::arg("input_layer") = py::list(), py::arg("output_layer") = py::list(),
            py::arg("activation_function") = "linear", py::arg("bias") = 0.0, py::arg("learning_rate") = 1.0,
            py::arg("quantization") = py::none(), py::arg("method") = "division", py::arg("progress") = false);
    cls.def("getParameters", &get_parameters);
    cls.def("setParameters", &set_parameters, py::arg("state") = py::dict());
    cls.def("saveModel", &save_model, py::arg("model_path") = "", py::arg("progress") = false);
    cls.def("loadModel", &load_model, py::arg("model_path") = "", py::arg("progress") = false);
    cls.def("predict", &predict, py::arg("input_layer") = py::list(), py::arg("decimal_places") = py::none());
    // The class is usable only once build has run, after every method is defined.
    cls.build();
}

}  // namespace
}  // namespace vorlan::torchnet

// Registers _vorlan_torch with the architecture docstring, and define fills it in.
VORLAN_MODULE(_vorlan_torch, vorlan::kArchitectureDoc, vorlan::torchnet::define)
