// The module `_vorlan_transformer`: the VorlanTransformer class and its constructor.
#include "transformer/layer/layer.hpp"

#include "common/module.hpp"
#include "common/siblings.hpp"

namespace vorlan::transformer_layer {

// ---------------------------------------------------------------- helpers

namespace {
// The executed module; kept alive by the module glue for the whole process.
PyObject *g_module = nullptr;
}  // namespace

// The module object is read on every call, so a global reassigned on the module after import is
// the one returned; before define has run this raises AttributeError instead.
py::object module_global(const char *name) {
    if (!g_module) throw py::attribute_error("module '_vorlan_transformer' is not initialised");
    return py::reinterpret_borrow<py::object>(g_module).attr(name);
}

py::object tensor_argument(py::handle value) {
    py::object reference = module_global("default_tensor");
    // The reference type is taken from the current default_tensor on each call, and only an exact
    // type match keeps the value.
    if (Py_IS_TYPE(value.ptr(), Py_TYPE(reference.ptr()))) return py::reinterpret_borrow<py::object>(value);
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) return module_global("global_tensor")(value);
    // Every rejected argument gets the same shared default_tensor object, not a new tensor per
    // call.
    return reference;
}

py::object head(py::handle value, py::handle stop) {
    // Both references are new ones that steal takes over; stop=1 gives value[:1], which keeps the
    // first dimension (a 1 x n slice) rather than dropping it as value[0] would.
    py::object slice = steal(PySlice_New(nullptr, stop.ptr(), nullptr));
    return steal(PyObject_GetItem(value.ptr(), slice.ptr()));
}

Py_ssize_t dimensions(py::handle tensor) { return tensor.attr("dim")().cast<Py_ssize_t>(); }

// The size is returned as a host integer object, which is why callers compare and add it with the
// host operators.
py::object size(py::handle tensor, Py_ssize_t dimension) { return item(tensor.attr("shape"), dimension); }

// For shape (4, 3, 2) this gives [3, 2]; a 1-D or 0-D tensor gives an empty list.
py::list trailing_shape(py::handle tensor) {
    py::object shape = tensor.attr("shape");
    py::list result;
    const Py_ssize_t count = py::len(shape);
    for (Py_ssize_t i = 1; i < count; ++i) result.append(item(shape, i));
    return result;
}

// ---------------------------------------------------------------- constructor

namespace {

// A tuple (a tuple subclass such as a torch size included) as it is, anything else as a one-element tuple.
py::tuple dimension_tuple(py::handle value) {
    // For example, 5 becomes (5,), and a torch size (2, 3) is kept as it is.
    if (PyTuple_Check(value.ptr())) return py::reinterpret_borrow<py::tuple>(value);
    return py::make_tuple(value);
}

// The product of the dimension entries, computed by torch on the device and read back as a host number.
py::object flat_size(py::handle prod, py::handle tensor, py::handle dimensions_tuple, py::handle device) {
    // For (2, 3) the tensor [2, 3] has product 6, and item() gives back the host value 6.
    return prod(tensor(dimensions_tuple, py::arg("device") = device)).attr("item")();
}

}  // namespace

void init(py::object self, py::object input_dim, py::object output_dim, py::object activation_function,
          py::object interaction, py::object bias, py::object device) {
    // The empty fallback means a failure is printed and the constructor still returns, leaving the
    // instance with only the attributes set before the failing step.
    guarded(
        "__init__",
        [&] {
            // This must run before any attribute is set, because torch.nn.Module registers
            // parameters through attribute hooks that need its own initialised state.
            module_global("Module").attr("__init__")(self);

            py::object device_detection = from_sibling("_device_detection", "DeviceDetection");
            py::object empty = host::import_from("torch", "empty");
            py::object activation_functions = from_sibling("_activations", "ActivationFunctions");
            py::object ones = host::import_from("torch", "ones");
            py::object prod = host::import_from("torch", "prod");
            py::object cat = host::import_from("torch", "cat");
            py::object float32 = host::import_from("torch", "float32");
            py::object tensor_class = host::import_from("torch", "Tensor");
            py::object tensor = host::import_from("torch", "tensor");
            py::object randn = host::import_from("torch", "randn");
            py::object zeros_like = host::import_from("torch", "zeros_like");
            py::object parameter = host::import_from("torch.nn", "Parameter");
            py::object linalg = host::import_from("torch", "linalg");
            py::object zeros = host::import_from("torch", "zeros");
            py::object stack = host::import_from("torch", "stack");

            py::object final_device_object = device_detection().attr("getDevice")(py::arg("device") = device);

            const Private s = state(self);
            s.set("__output_dim_tuple", dimension_tuple(output_dim));
            s.set("__activations", activation_functions);
            s.set("__hidden_layers_configuration", py::list());
            s.set("__hidden_weights_list", py::list());
            s.set("__hidden_biases_list", py::list());

            // A value that args::is_number rejects leaves interaction on; a number switches it by
            // its truth.
            const bool interaction_enabled = args::is_number(interaction) ? args::truth(interaction) : true;
            s.set("__interaction_enabled", py::bool_(interaction_enabled));
            s.set("__torch_ones", ones);
            s.set("__torch_prod", prod);
            s.set("__torch_cat", cat);
            s.set("__selected_device", final_device_object);

            // A bias that is not a number falls back to 0.0.
            s.set("__instance_bias", py::float_(args::number_or(bias, 0.0)));
            s.set("__torch_float32", float32);
            s.set("__torch_tensor_type", tensor_class);
            s.set("__torch_tensor_function", tensor);
            // This is a new list copied from the tuple, so a later change to the cache never
            // touches __output_dim_tuple.
            s.set("__output_dimensions_cache", steal(PySequence_List(s.get("__output_dim_tuple").ptr())));

            // These two defaults stand until train_layer overwrites them from its own arguments.
            s.set("__final_activation_for_hidden_block", py::str("linear"));
            s.set("__training_method", py::str("pseudo-inverse"));
            s.set("__torch_randn", randn);
            s.set("__weights_list_per_sample", py::none());
            s.set("__torch_zeros_like", zeros_like);
            s.set("__torch_parameter", parameter);
            s.set("__torch_linalg_pinv", linalg.attr("pinv"));
            s.set("__torch_zeros", zeros);
            s.set("__torch_stack", stack);

            s.set("__activation_name", args::text_lower_strip(activation_function));

            py::tuple input_dim_tuple = dimension_tuple(input_dim);
            py::object input_features_flat = flat_size(prod, tensor, input_dim_tuple, final_device_object);
            py::object output_features_flat = flat_size(prod, tensor, s.get("__output_dim_tuple"), final_device_object);
            // The extra rows match the columns that __add_features appends, two with interaction
            // and one without.
            const int added = interaction_enabled ? 2 : 1;
            // For input_dim (2, 3), output_dim 4 and interaction on, the shape is (6 + 2, 4) = (8,
            // 4).
            py::tuple shape = py::make_tuple(add(to_int(input_features_flat), py::int_(added)), to_int(output_features_flat));

            // One weight-sized buffer, filled in place by the random generator.
            self.attr("weights") = parameter(empty(shape, py::arg("device") = final_device_object));
            py::object weights = self.attr("weights");
            // Writing through out= fills the storage that the registered Parameter already holds,
            // so the parameter object stays the same.
            randn(shape, py::arg("device") = final_device_object, py::arg("out") = weights.attr("data"));

            // Right after construction the view holds the first row only, sharing storage with `weights`.
            py::object first_row = head(weights.attr("data"), py::int_(1)).attr("T");
            self.attr("weights_data") = first_row;
            s.set("__input_dim", input_dim);
        },
        [] {});
}

// ---------------------------------------------------------------- module

namespace {

void define(py::module_ &m) {
    // The module pointer is stored first so that module_global works in every method defined
    // below.
    g_module = m.ptr();
    m.attr("Module") = host::import_from("torch.nn", "Module");
    m.attr("global_tensor") = host::import_from("torch", "tensor");
    // The empty tensor is created once here and shared as the default of several arguments below.
    m.attr("default_tensor") = m.attr("global_tensor")(py::list());
    py::object default_tensor = m.attr("default_tensor");

    // The class and its methods carry no documentation strings, not even generated signatures.
    py::options options;
    // The option stays in effect while options lives, which covers every def in this function.
    options.disable_function_signatures();
    ClassBuilder cls(m, kClass, py::make_tuple(m.attr("Module")));
    // These default values are evaluated once, when the module is defined.
    cls.def("__init__", &init, py::arg("input_dim") = py::make_tuple(1), py::arg("output_dim") = py::make_tuple(1),
            py::arg("activation_function") = "linear", py::arg("interaction") = true, py::arg("bias") = 0.0,
            py::arg("device") = py::none());
    cls.def("__apply_activation_function_to_tensor", &apply_activation, py::arg("input_tensor_param") = default_tensor,
            py::arg("activation_name_str_param") = default_tensor);
    cls.def("__apply_hidden_layers_batch", &apply_hidden_layers, py::arg("input_batch_tensor_param") = default_tensor,
            py::arg("final_activation_name") = "linear");
    cls.def("__add_features", &add_features, py::arg("input_tensor_param") = default_tensor);
    cls.def("train_layer", &train_layer, py::arg("x") = default_tensor, py::arg("y") = default_tensor,
            py::arg("activation_function") = "linear", py::arg("bias") = py::none(),
            py::arg("learning_rate") = py::none(), py::arg("quantization") = py::none(),
            py::arg("method") = "pseudo-inverse", py::arg("hidden_layers") = py::none());
    cls.def("forward", &forward, py::arg("x") = default_tensor);
    cls.build();
}

}  // namespace
}  // namespace vorlan::transformer_layer

VORLAN_MODULE(_vorlan_transformer, vorlan::kArchitectureDoc, vorlan::transformer_layer::define)
