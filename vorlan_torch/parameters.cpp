// The parameter dictionary: the exported state of a network, twelve entries
// in a fixed order, taken over again by setParameters.
#include "vorlan_torch/vorlan_torch.hpp"

#include "common/nesting.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace vorlan::torchnet {
namespace {

// The kind decides how an entry is converted: Integer through to_int, Text lowercased and
// stripped, while List and Weights entries are exported as the held object itself.
enum class Kind { Integer, Text, List, Weights };

struct Entry {
    const char *key;
    const char *attribute;
    Kind kind;
};

// The order of this table fixes the key order of the exported dictionary and the order in which
// setParameters converts and checks entries; key is the dictionary name, attribute the name in the
// private state.
constexpr std::array<Entry, 12> kEntries{{
    {"one_dimensional_input", "__one_dimensional_input", Kind::Integer},
    {"one_dimensional_output", "__one_dimensional_output", Kind::Integer},
    {"method", "__method", Kind::Text},
    {"weights_vector", "__weights_vector", Kind::Weights},
    {"activation_function", "__activation_function", Kind::Text},
    {"hidden_layers", "__hidden_layers", Kind::List},
    {"hidden_weights", "__hidden_weights", Kind::Weights},
    {"hidden_biases", "__hidden_biases", Kind::Weights},
    {"weights_list", "__weights_list", Kind::Weights},
    {"weights_matrix", "__weights_matrix", Kind::Weights},
    {"output_dimensions", "__output_dimensions", Kind::List},
    {"vector_length", "__vector_length", Kind::Integer},
}};

py::object exported(const Private &s, const Entry &entry) {
    py::object value = s.get(entry.attribute);
    switch (entry.kind) {
    case Kind::Integer:
        return to_int(value);
    case Kind::Text:
        return args::text_lower_strip(value);
    default:
        return value;
    }
}

py::list one_list() {
    py::list value;
    value.append(1);
    return value;
}

// Value taken over for one entry; a value of another type gets the entry's default.
py::object imported(const Private &s, const Entry &entry, py::handle value) {
    // Copied once so the default choices below can compare it against literal keys.
    const std::string key = entry.key;
    switch (entry.kind) {
    case Kind::Integer:
        if (args::is_number(value)) return to_int(value);
        // A non-number falls back per key: "vector_length" gets 1, every other integer entry 0.
        return py::int_(key == "vector_length" ? 1 : 0);
    case Kind::Text:
        return args::text_lower_strip(value);
    // A tensor is kept as it is; anything else is treated like a List entry below.
    case Kind::Weights:
        // Tensors are what an export after a prediction holds.
        if (py::isinstance(value, s.get("__tensor_torch"))) return py::reinterpret_borrow<py::object>(value);
        [[fallthrough]];
    case Kind::List:
        // Only an exact list or tuple is converted; for anything else "output_dimensions" gets [1]
        // and every other entry an empty list.
        if (exact_list_or_tuple(value)) return list_of(value);
        if (key == "output_dimensions") return one_list();
        return py::list();
    }
    // Reached only for a Kind value outside the four handled above.
    return py::list();
}

// Mirrors the twelve keys of kEntries with default values; getParameters returns it when reading
// the state fails.
py::dict fallback_parameters() {
    py::dict parameters;
    parameters["one_dimensional_input"] = 0;
    parameters["one_dimensional_output"] = 0;
    parameters["method"] = "pseudo-inverse";
    parameters["weights_vector"] = py::list();
    parameters["activation_function"] = "linear";
    for (const char *key : {"hidden_layers", "hidden_weights", "hidden_biases", "weights_list", "weights_matrix"}) {
        parameters[key] = py::list();
    }
    parameters["output_dimensions"] = one_list();
    parameters["vector_length"] = 1;
    return parameters;
}

// Fallbacks of getParameters on this thread, counted for ParametersRead.
thread_local int fallbacks = 0;

}  // namespace

void parameters_fell_back() { ++fallbacks; }
// Records the thread's fallback count at construction; failed() is then true if any getParameters
// on this thread fell back since, e.g. previous_ 2 and one fallback makes fallbacks 3.
ParametersRead::ParametersRead() : previous_(fallbacks) {}
ParametersRead::~ParametersRead() = default;
bool ParametersRead::failed() const { return fallbacks != previous_; }

py::object get_parameters(py::object self) {
    return guarded(
        self, "getParameters",
        [&]() -> py::object {
            const Private s = state(self);
            py::dict parameters;
            for (const Entry &entry : kEntries) parameters[entry.key] = exported(s, entry);
            return parameters;
        },
        [] {
            // Counted before returning, so a ParametersRead in the caller sees that these values
            // are defaults, not the network's state.
            parameters_fell_back();
            return fallback_parameters();
        });
}

py::object set_parameters(py::object self, py::object parameters) {
    // A dict subclass or any other mapping is refused at once, without reporting.
    if (!PyDict_CheckExact(parameters.ptr())) return py::bool_(false);
    return guarded(
        self, "setParameters",
        [&]() -> py::object {
            const Private s = state(self);
            // Every entry is converted and checked before any is taken over, so a
            // refused content leaves the network as it was.
            std::vector<std::pair<const char *, py::object>> taken;
            for (const Entry &entry : kEntries) {
                PyObject *found = PyDict_GetItemWithError(parameters.ptr(), py::str(entry.key).ptr());
                // A null result with no error set means the key is absent: that entry is skipped
                // and its attribute keeps its current value.
                if (!found) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    continue;
                }
                py::object value = py::reinterpret_borrow<py::object>(found);
                nesting::check(value, std::string("the entry \"") + entry.key + "\"");
                check_stored_tensors(s, value);
                taken.emplace_back(entry.attribute, imported(s, entry, value));
            }
            // Reached only after every present entry passed its checks, so attributes are written
            // all together or not at all.
            for (const auto &[attribute, value] : taken) s.set(attribute, value);
            host::call_private(self, kClass, "__standardizesAttributes", py::arg("for_list") = false);
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::torchnet
