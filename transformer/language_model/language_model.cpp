// The module `_transformer_vorlan`: TransformerVorlan, a decoder-only language
// model whose output projection is a VorlanTransformer layer.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/module.hpp"
#include "common/report.hpp"
#include "common/siblings.hpp"

#include <limits>

namespace vorlan::transformer_language_model {
namespace py = pybind11;
namespace {

constexpr const char *kClass = "TransformerVorlan";

// The executed module; kept alive by the module glue for the whole process.
PyObject *g_module = nullptr;

py::object module_global(const char *name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

template <class Body, class Fallback>
auto guarded(const char *method, Body &&body, Fallback &&fallback) -> decltype(body()) {
    return report::guarded(std::string(kClass) + "." + method, true, false, std::forward<Body>(body),
                           std::forward<Fallback>(fallback));
}

using host::steal;

// A size: the larger of 0 and int(value) when the exact type is bool, int or
// float (int() refuses infinities and NaN), else 0.
py::object size_argument(py::handle value) {
    if (!args::is_number(value)) return py::int_(0);
    py::object whole = steal(PyNumber_Long(value.ptr()));
    const int negative = PyObject_RichCompareBool(whole.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    return negative ? py::int_(0) : whole;
}

void init(py::object self, py::object embedding_dim, py::object block_size, py::object number_heads,
          py::object number_layers, py::object dropout, py::object vocab_size, py::object device, py::object outer) {
    guarded(
        "__init__",
        [&] {
            module_global("Module").attr("__init__")(self);

            py::object embedding_size = size_argument(embedding_dim);
            py::object block = size_argument(block_size);
            py::object heads = size_argument(number_heads);
            py::object layers = size_argument(number_layers);
            py::object vocabulary = size_argument(vocab_size);

            py::object torch_parameter = host::import_from("torch.nn", "Parameter");
            py::object torch_tensor = host::import_from("torch", "tensor");
            py::object torch_dropout = host::import_from("torch.nn", "Dropout");
            py::object torch_embedding = host::import_from("torch.nn", "Embedding");
            py::object torch_transformer_decoder = host::import_from("torch.nn", "TransformerDecoder");
            py::object torch_transformer_decoder_layer = host::import_from("torch.nn", "TransformerDecoderLayer");
            py::object vorlan_transformer = from_sibling("_vorlan_transformer", "VorlanTransformer");
            py::object device_detection = from_sibling("_device_detection", "DeviceDetection");
            py::object torch_triu = host::import_from("torch", "triu");
            py::object torch_ones = host::import_from("torch", "ones");

            // Every attribute assignment goes through the module base, which registers parameters and submodules.
            const Private s(self, kClass);
            self.attr("positional_encoding") =
                torch_parameter(torch_tensor(py::list()).attr("new_zeros")(1, block, embedding_size));
            self.attr("dropout") = torch_dropout(dropout);
            self.attr("embedding") = torch_embedding(vocabulary, embedding_size);
            s.set("__torch_triu", torch_triu);
            s.set("__torch_ones", torch_ones);
            py::object decoder_layer = torch_transformer_decoder_layer(
                py::arg("d_model") = embedding_size, py::arg("nhead") = heads, py::arg("dropout") = dropout,
                py::arg("batch_first") = true);
            self.attr("multi_head_attention") = torch_transformer_decoder(decoder_layer, py::arg("num_layers") = layers);

            py::object final_device_object = device_detection().attr("getDevice")(py::arg("device") = device);
            self.attr("vorlan_layer") =
                vorlan_transformer(embedding_size, vocabulary, py::arg("activation_function") = "linear",
                                   py::arg("interaction") = true, py::arg("device") = final_device_object);
            self.attr("outer") = outer;
        },
        [] {});
}

py::object forward(py::object self, py::object input_tensor) {
    // The fallback: the input as it stands, the tensor made of a list or tuple included.
    py::object current = input_tensor;
    return guarded(
        "forward",
        [&]() -> py::object {
            if (PyList_CheckExact(current.ptr()) || PyTuple_CheckExact(current.ptr())) {
                current = module_global("global_tensor")(current);
            }
            // Two dimensions exactly, as the host's `a, b = value` would unpack them.
            auto [batch_size, sequence_length] = host::unpack_pair(current.attr("size")());
            py::object device = current.attr("device");

            py::object everything = steal(PySlice_New(nullptr, nullptr, nullptr));
            py::object first_positions = steal(PySlice_New(nullptr, sequence_length.ptr(), nullptr));
            py::object positions = self.attr("positional_encoding")[py::make_tuple(everything, first_positions, everything)]
                                       .attr("to")(device);
            py::object embedded = steal(PyNumber_Add(self.attr("embedding")(current).ptr(), positions.ptr()));
            py::object input_embedding = self.attr("dropout")(embedded);

            // Additive causal mask: -inf above the diagonal, 0 on and below it, so a
            // position sees itself and the positions before it.
            const Private s(self, kClass);
            py::object ones = s.get("__torch_ones")(sequence_length, sequence_length, py::arg("device") = device);
            py::object blocked =
                steal(PyNumber_Multiply(ones.ptr(), py::float_(-std::numeric_limits<double>::infinity()).ptr()));
            py::object mask = s.get("__torch_triu")(blocked, py::arg("diagonal") = 1);

            // The memory is the embedded sequence itself; masking it as well keeps
            // later tokens out of the cross-attention too.
            py::object output_embedding = self.attr("multi_head_attention")(
                input_embedding, py::arg("memory") = input_embedding, py::arg("tgt_mask") = mask,
                py::arg("memory_mask") = mask);
            py::object rows = output_embedding.attr("reshape")(-1, output_embedding.attr("size")(-1));
            py::object scores = self.attr("vorlan_layer")(rows);
            return scores.attr("view")(batch_size, sequence_length, -1);
        },
        [&] { return current; });
}

void define(py::module_ &m) {
    g_module = m.ptr();
    m.attr("Module") = host::import_from("torch.nn", "Module");
    m.attr("global_tensor") = host::import_from("torch", "tensor");
    m.attr("default_tensor") = m.attr("global_tensor")(py::list());

    // The class and its methods carry no documentation strings, not even generated signatures.
    py::options options;
    options.disable_function_signatures();
    ClassBuilder cls(m, kClass, py::make_tuple(m.attr("Module")));
    cls.def("__init__", &init, py::arg("embedding_dim") = 0, py::arg("block_size") = 0, py::arg("number_heads") = 0,
            py::arg("number_layers") = 0, py::arg("dropout") = py::none(), py::arg("vocab_size") = 0,
            py::arg("device") = py::none(), py::arg("outer") = py::none());
    cls.def("forward", &forward, py::arg("input_tensor") = m.attr("default_tensor"));
    cls.build();
}

}  // namespace
}  // namespace vorlan::transformer_language_model

VORLAN_MODULE(_transformer_vorlan, vorlan::kArchitectureDoc, vorlan::transformer_language_model::define)
