// The core network class `Vorlan`: a small one-pass network used by the tensors
// model (scoring of stored samples) and by the time-series predictor.
//
// Contract
//   Vorlan(architecture="multi_layer", fx=True)
//     `architecture` is kept as str(value).lower().strip() in the public
//     attribute `architecture`: "single_layer" takes no hidden layers; any other
//     name ("multi_layer" included) chains every declared hidden layer.
//     `fx` is kept in the public attribute `fx` (its truth value when its exact
//     type is bool, int or float, else True): when true the raw inputs stay
//     beside the hidden features (a direct path from the inputs to the
//     output weights); when false the output weights see only the last hidden
//     layer. Without hidden layers `fx` changes nothing.
//   addHiddenLayer(num_neurons=1) -> bool
//     Declares one more hidden layer for the next trainings. A number (exact
//     bool, int or float, truncated) or a text holding a whole number is
//     accepted from 1 to 65536; True means a layer is now in place. Hidden
//     weights are drawn at every training, so a layer declared after a
//     training takes part from the next one.
//   train(input_layer=[], output_layer=[], interaction=True,
//         activation_function="linear", bias=0.0, learning_rate=1.0,
//         stochastic_factor=False) -> bool
//     The items of `input_layer` and `output_layer` are the samples, paired by
//     position: numbers, nested lists of numbers, tensors or arrays. When one
//     side holds a single item and the other several, the other side as a whole
//     is that one sample ([[4, 9, 2]] with [[[4, 1], [9, 1], [2, 1]]] is one
//     pair); other unequal counts are refused. Samples of different lengths
//     are zero-padded to the longest. `interaction` true solves all samples together by pseudo-inverse,
//     false gives every sample its own weights by division. The activation
//     (a name of the activation table) acts after each hidden layer; `bias` and
//     `learning_rate` are folded into the solved weights as (W + bias) * rate;
//     `stochastic_factor` true draws the hidden weights from a fresh seed
//     instead of the fixed one. Options of an unusable type take their default
//     (flags and numbers by exact type, the activation by its text form). Empty
//     data train nothing and give False without a message.
//   predict(input_layer=[], decimal_places=8) -> answers
//     One answer per input sample, each nested like one training output
//     sample, rounded half to even to `decimal_places` (exact int, bool or
//     float, truncated, kept within -15..15; otherwise 8). A single sample (a
//     bare number, or a flat list of numbers when the network takes rows of
//     several numbers) gets a single answer. Inputs of another length are
//     padded with zeros or cut to the trained length. An empty input gives []
//     without a message.
//   saveModel(model_path="") / loadModel(model_path="") -> bool
//     The path is os.fspath of a path object or the stripped text of any other
//     value; empty means "./model.vorlan", and ".vorlan" is appended when the
//     name does not end with it. The file is JSON (see `kFormat`): the
//     architecture, fx, the declared hidden layers, the trained model (or null)
//     and the three memories. Loading only parses JSON and checks every part
//     before anything is replaced; a file that is not such a model (a pickle,
//     damaged sizes, anything but a regular file) is refused and the object
//     keeps its state. Saving writes a temporary file in the target folder
//     (which must exist) and renames it over the target.
//   _set_long_term_memory, _set_last_tensor, _set_middle_tensor (assign)
//   _get_long_term_memory, _get_last_tensor, _get_middle_tensor (read)
//     Memories kept for the caller, stored as given (the `_set_` names read
//     the same value), written by saveModel and restored by loadModel. In the
//     file tuples become lists and tensors or arrays their nested lists; any
//     other object makes the save fail. Reading never raises; a memory never
//     set reads as a new empty list.
// Failures never reach the caller: "ERROR in Vorlan.<method>: <text>" is printed
// and the fallback returned (False; [] for predict).
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/files.hpp"
#include "common/held_items.hpp"
#include "common/host_operators.hpp"
#include "common/module.hpp"
#include "common/report.hpp"
#include "common/siblings.hpp"  // kArchitectureDoc
#include "common/closing.hpp"
#include "siblings/vorlan/network.hpp"

#include <array>
#include <string>

namespace vorlan::core {
namespace {

constexpr const char *kClass = "Vorlan";
constexpr const char *kFormat = "vorlan-core-network";  // value of "format" in a model file
constexpr int kVersion = 1;
constexpr const char *kSuffix = ".vorlan";
constexpr const char *kSingleLayer = "single_layer";

struct Memory {
    const char *key;     // key in the model file
    const char *member;  // private attribute
};
constexpr std::array<Memory, 3> kMemories{{
    {"long_term_memory", "__long_term_memory"},
    {"last_tensor", "__last_tensor"},
    {"middle_tensor", "__middle_tensor"},
}};

// Instance state in private attributes ("__model" is kept as "_Vorlan__model").
Private state_of(py::handle self) { return Private(self, kClass); }

std::string where(const char *method) { return std::string(kClass) + "." + method; }

bool flag(py::handle value, bool fallback) { return args::is_number(value) ? args::truth(value) : fallback; }

bool single_layer(py::handle self) {
    return args::utf8(args::text_lower_strip(self.attr("architecture"))) == kSingleLayer;
}

py::list declared_layers(py::handle self) {
    return py::list(state_of(self).get("__hidden_layers", py::list()));
}

void init(py::object self, py::object architecture, py::object fx) {
    report::guarded(
        where("__init__"), true, false,
        [&] {
            self.attr("architecture") = args::text_lower_strip(architecture);
            self.attr("fx") = py::bool_(flag(fx, true));
            const Private state = state_of(self);
            state.set("__hidden_layers", py::list());
            state.set("__model", py::none());
        },
        [] {});
}

long long neurons(py::handle value) {
    long long count = 0;
    if (args::is_number(value)) {
        count = args::integer_or(value, 0);
    } else if (py::isinstance<py::str>(value)) {
        count = py::int_(args::text_strip(value)).cast<long long>();  // ValueError for other texts
    } else {
        throw py::type_error("num_neurons must be a whole number, not " +
                             py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    }
    if (count < 1 || count > kMaxNeurons) {
        throw py::value_error("num_neurons must lie between 1 and " + std::to_string(kMaxNeurons) + ", not " +
                              std::to_string(count));
    }
    return count;
}

py::object add_hidden_layer(py::object self, py::object num_neurons) {
    return report::guarded(
        where("addHiddenLayer"), true, false,
        [&]() -> py::object {
            if (single_layer(self)) throw py::value_error("the architecture \"single_layer\" takes no hidden layers");
            const long long count = neurons(num_neurons);
            py::list layers = declared_layers(self);
            layers.append(count);
            state_of(self).set("__hidden_layers", layers);
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

// Pairs the samples of both sides (see the contract above).
std::pair<py::list, py::list> pairs(py::handle input_layer, py::handle output_layer) {
    py::list inputs = samples(input_layer), outputs = samples(output_layer);
    if (inputs.size() == outputs.size()) return {inputs, outputs};
    if (outputs.size() == 1 && !inputs.empty()) return {samples(py::make_tuple(input_layer)), outputs};
    if (inputs.size() == 1 && !outputs.empty()) return {inputs, samples(py::make_tuple(output_layer))};
    throw py::value_error("input_layer holds " + std::to_string(inputs.size()) + " samples and output_layer " +
                          std::to_string(outputs.size()));
}

py::object train(py::object self, py::object input_layer, py::object output_layer, py::object interaction,
                 py::object activation_function, py::object bias, py::object learning_rate,
                 py::object stochastic_factor) {
    return report::guarded(
        where("train"), true, false,
        [&]() -> py::object {
            auto [inputs, outputs] = pairs(input_layer, output_layer);
            if (inputs.empty()) return py::bool_(false);
            Settings settings;
            settings.pseudo_inverse = flag(interaction, true);
            settings.activation = args::utf8(args::text_lower_strip(activation_function));
            settings.bias = args::number_or(bias, 0.0);
            settings.learning_rate = args::number_or(learning_rate, 1.0);
            settings.stochastic = flag(stochastic_factor, false);
            settings.fx = flag(self.attr("fx"), true);
            if (!single_layer(self)) {
                for (py::handle size : held_items(declared_layers(self))) settings.hidden.push_back(size.cast<long long>());
            }
            const Rows input_rows = flatten(inputs), output_rows = flatten(outputs);
            // A sample without numbers (an empty key list) is expected by the
            // callers, which then score on their own: no message.
            if (input_rows.empty_sample || output_rows.empty_sample) return py::bool_(false);
            py::dict model = fit(input_rows, output_rows, settings);
            state_of(self).set("__model", model);
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

py::object predict(py::object self, py::object input_layer, py::object decimal_places) {
    return report::guarded(
        where("predict"), true, false,
        [&]() -> py::object {
            const int decimals = static_cast<int>(args::clamp<long long>(args::integer_or(decimal_places, 8), -15, 15));
            py::object value = plain(input_layer);
            if (is_sequence(value) && py::len(value) == 0) return py::list();
            py::object model = state_of(self).get("__model", py::none());
            if (model.is_none()) throw py::value_error("the network has not been trained");
            bool single = !is_sequence(value);
            // Our own list of the samples: the caller's may change while they are read.
            py::list items = samples(value);
            if (!single && model["input_width"].cast<py::ssize_t>() > 1) {
                single = true;  // a flat row of numbers is one sample
                for (py::handle item : held_items(items)) single = single && !is_sequence(plain(item));
            }
            py::list answers = run(model, single ? samples(py::make_tuple(items)) : items, decimals);
            return single ? py::object(answers[0]) : py::object(answers);
        },
        [] { return py::list(); });
}

// The file name a model is written to or read from.
py::str model_file(py::handle model_path) {
    const bool path_like = py::isinstance(model_path, host::import_from("os", "PathLike"));
    py::object text = path_like || py::isinstance<py::bytes>(model_path)
                          ? host::import_from("os", "fsdecode")(model_path)
                          : py::object(args::text(model_path));
    py::str path = py::str(text).attr("strip")();
    if (py::len(path) == 0) path = py::str(std::string("./model") + kSuffix);
    if (!path.attr("endswith")(kSuffix).cast<bool>()) path = py::str(path + py::str(kSuffix));
    return path;
}

py::object to_json(py::object value) {
    if (probe::has_attr(value, "tolist")) return value.attr("tolist")();
    throw py::type_error("Object of type " + py::str(py::type::of(value).attr("__name__")).cast<std::string>() +
                         " is not JSON serializable");
}

// Writes next to the target and renames, so a failed save leaves an older file whole.
void write_text(const py::str &path, const py::str &text) {
    py::object folder = host::import_from("os.path", "dirname")(host::import_from("os.path", "abspath")(path));
    if (!host::import_from("os.path", "isdir")(folder).cast<bool>()) {
        PyErr_SetObject(PyExc_FileNotFoundError, py::str("no folder for the model file: {}").format(folder).ptr());
        throw py::error_already_set();
    }
    files::write_replacing(path, false, [&](py::handle file) { file.attr("write")(text); });
}

py::object save_model(py::object self, py::object model_path) {
    return report::guarded(
        where("saveModel"), true, false,
        [&]() -> py::object {
            const Private state = state_of(self);
            py::dict memory;
            for (const Memory &item : kMemories) memory[item.key] = state.get(item.member, py::list());
            py::dict document;
            document["format"] = kFormat;
            document["version"] = kVersion;
            document["architecture"] = args::text_lower_strip(self.attr("architecture"));
            document["fx"] = py::bool_(flag(self.attr("fx"), true));
            document["hidden_layers"] = declared_layers(self);
            document["model"] = state.get("__model", py::none());
            document["memory"] = memory;
            py::object text =
                host::import_from("json", "dumps")(document, py::arg("default") = py::cpp_function(&to_json));
            write_text(model_file(model_path), text);
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

py::object read_document(const py::str &path) {
    if (!host::import_from("os.path", "isfile")(path).cast<bool>()) {
        PyErr_SetObject(PyExc_FileNotFoundError, py::str("no model file at: {}").format(path).ptr());
        throw py::error_already_set();
    }
    py::object file = host::import_from("builtins", "open")(path, "r", py::arg("encoding") = "utf-8");
    py::object text = closing(file, [&] { return file.attr("read")(); });
    return host::import_from("json", "loads")(text);
}

py::object load_model(py::object self, py::object model_path) {
    return report::guarded(
        where("loadModel"), true, false,
        [&]() -> py::object {
            py::object document = read_document(model_file(model_path));
            if (!py::isinstance<py::dict>(document) || !document.contains("format") ||
                !py::object(document["format"]).equal(py::str(kFormat))) {
                throw py::value_error("the file is not a Vorlan model");
            }
            if (!document.contains("version") || !args::exact_int(document["version"]) ||
                !py::object(document["version"]).equal(py::int_(kVersion))) {
                throw py::value_error("unsupported model version");
            }
            for (const char *key : {"architecture", "fx", "hidden_layers", "model", "memory"}) {
                if (!document.contains(key)) throw py::value_error(std::string("the model file has no \"") + key + "\"");
            }
            py::object architecture = document["architecture"], fx = document["fx"];
            py::object layers = document["hidden_layers"], model = document["model"], memory = document["memory"];
            if (!py::isinstance<py::str>(architecture) || !args::exact_bool(fx)) {
                throw py::value_error("unusable architecture or fx in the model file");
            }
            if (!PyList_Check(layers.ptr())) throw py::value_error("hidden_layers is not a list");
            for (py::handle size : held_items(layers)) {
                if (!args::exact_int(size) || size.cast<long long>() < 1 || size.cast<long long>() > kMaxNeurons) {
                    throw py::value_error("hidden_layers holds an unusable size");
                }
            }
            if (!model.is_none()) check(model);
            if (!py::isinstance<py::dict>(memory)) throw py::value_error("memory is not a mapping");
            // Everything checked: replace the state at once.
            const Private state = state_of(self);
            self.attr("architecture") = architecture;
            self.attr("fx") = fx;
            state.set("__hidden_layers", layers);
            state.set("__model", model);
            for (const Memory &item : kMemories) {
                state.set(item.member, memory.contains(item.key) ? py::object(memory[item.key]) : py::list());
            }
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

// Read side of a memory: the stored value, or a new [] when there is none.
py::object read_memory(py::handle self, const char *member) {
    try {
        const Private state = state_of(self);
        if (state.has(member)) return state.get(member, py::none());
    } catch (...) {
        report::current_error();  // only KeyboardInterrupt and the like pass
    }
    return py::list();
}

void define(py::module_ &m) {
    ClassBuilder cls(m, kClass);
    cls.def("__init__", &init, py::arg("architecture") = "multi_layer", py::arg("fx") = true);
    cls.def("addHiddenLayer", &add_hidden_layer, py::arg("num_neurons") = 1);
    cls.def("train", &train, py::arg("input_layer") = py::list(), py::arg("output_layer") = py::list(),
            py::arg("interaction") = true, py::arg("activation_function") = "linear", py::arg("bias") = 0.0,
            py::arg("learning_rate") = 1.0, py::arg("stochastic_factor") = false);
    cls.def("predict", &predict, py::arg("input_layer") = py::list(), py::arg("decimal_places") = 8);
    cls.def("saveModel", &save_model, py::arg("model_path") = "");
    cls.def("loadModel", &load_model, py::arg("model_path") = "");

    py::object property = host::import_from("builtins", "property");
    for (const Memory &item : kMemories) {
        const char *member = item.member;
        py::cpp_function getter([member](py::object self) { return read_memory(self, member); });
        py::cpp_function setter(
            [member](py::object self, py::object value) { state_of(self).set(member, value); });
        cls.attr(std::string("_get_") + item.key, property(getter));
        cls.attr(std::string("_set_") + item.key, property(getter, setter));
    }
    cls.build();
}

}  // namespace
}  // namespace vorlan::core

VORLAN_MODULE(_vorlan_, vorlan::kArchitectureDoc, vorlan::core::define)
