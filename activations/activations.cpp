// The activation table: a name (or alias) selects one function of
// torch.nn.functional, applied to a tensor.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/module.hpp"
#include "common/report.hpp"
#include "common/siblings.hpp"

#include <array>
#include <string_view>

namespace vorlan::activations {
namespace {

constexpr const char *kClass = "ActivationFunctions";

struct Entry {
    const char *attribute;  // private attribute holding the function
    const char *function;   // name in torch.nn.functional
};

// Attribute order is the order the constructor stores them in.
constexpr std::array<Entry, 12> kFunctions{{
    {"__torch_sigmoid", "sigmoid"},
    {"__torch_hard_sigmoid", "hardsigmoid"},
    {"__torch_tanh", "tanh"},
    {"__torch_relu", "relu"},
    {"__torch_leaky_relu", "leaky_relu"},
    {"__torch_softmax", "softmax"},
    {"__torch_softplus", "softplus"},
    {"__torch_elu", "elu"},
    {"__torch_silu", "silu"},
    {"__torch_gelu", "gelu"},
    {"__torch_selu", "selu"},
    {"__torch_mish", "mish"},
}};

struct Row {
    std::string_view name;
    std::string_view alias;  // empty when the row has one name
    std::size_t function;    // index into kFunctions
};

constexpr std::array<Row, 12> kTable{{
    {"sigmoid", "", 0},
    {"hard_sigmoid", "hardsigmoid", 1},
    {"tanh", "", 2},
    {"relu", "", 3},
    {"leaky_relu", "leakyrelu", 4},
    {"softmax", "", 5},
    {"softplus", "", 6},
    {"elu", "", 7},
    {"silu", "swish", 8},
    {"gelu", "", 9},
    {"selu", "", 10},
    {"mish", "", 11},
}};
constexpr std::size_t kSoftmax = 5;

void init(py::object self) {
    report::guarded(
        std::string(kClass) + ".__init__", true, false,
        [&] {
            // Every import happens before the first store: a failure leaves none set.
            std::array<py::object, kFunctions.size()> functions;
            for (std::size_t i = 0; i < kFunctions.size(); ++i) {
                functions[i] = host::import_from("torch.nn.functional", kFunctions[i].function);
            }
            Private state(self, kClass);
            for (std::size_t i = 0; i < kFunctions.size(); ++i) state.set(kFunctions[i].attribute, functions[i]);
        },
        [] {});
}

py::object apply(py::object self, py::object input_tensor, py::object activation_function_name) {
    return report::guarded(
        std::string(kClass) + ".apply", true, false,
        [&]() -> py::object {
            const std::string name = args::utf8(args::text_lower_strip(activation_function_name));
            for (const Row &row : kTable) {
                if (name != row.name && (row.alias.empty() || name != row.alias)) continue;
                py::object function = Private(self, kClass).get(kFunctions[row.function].attribute);
                if (row.function == kSoftmax) return function(input_tensor, py::arg("dim") = -1);
                return function(input_tensor);
            }
            return input_tensor;
        },
        [&] { return input_tensor; });
}

void define(py::module_ &m) {
    m.attr("Module") = host::import_from("torch.nn", "Module");
    m.attr("global_tensor") = host::import_from("torch", "tensor");
    m.attr("default_tensor") = m.attr("global_tensor")(py::list());

    ClassBuilder cls(m, kClass, py::make_tuple(m.attr("Module")));
    cls.def("__init__", &init);
    // The torch base's __repr__ reads what its constructor makes, which this
    // class never calls: the network shows itself as a module without children.
    cls.def("__repr__", [](py::object self) { return py::str(py::type::of(self).attr("__name__")) + py::str("()"); });
    cls.def("apply", &apply, py::arg("input_tensor") = m.attr("default_tensor"),
            py::arg("activation_function_name") = "linear");
    cls.build();
}

}  // namespace
}  // namespace vorlan::activations

VORLAN_MODULE(_activations, vorlan::kArchitectureDoc, vorlan::activations::define)
