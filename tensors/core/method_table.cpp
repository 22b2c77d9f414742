#include "tensors/core/method_table.hpp"

#include "common/classes.hpp"
#include "common/threading.hpp"
#include "tensors/core/error_report.hpp"
#include "tensors/core/methods.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace vorlan::tensors {
namespace {

constexpr Default text(const char *value) { return {Default::Text, value}; }
constexpr Default none() { return {Default::None}; }
constexpr Default yes() { return {Default::True}; }
constexpr Default no() { return {Default::False}; }
constexpr Default integer(double value) { return {Default::Integer, "", value}; }
constexpr Default real(double value) { return {Default::Float, "", value}; }
constexpr Default empty_list() { return {Default::List}; }
constexpr Default empty_dict() { return {Default::Dict}; }

// The method run with the instance's storage lock held (common/threading.hpp):
// the rows that write the training work directory, the token dictionaries, the
// sample file, archives and extraction directories, or remove them.
template <auto Function>
struct Locked;

template <class... Args, Object (*Function)(Object, Args...)>
struct Locked<Function> {
    static Object call(Object self, Args... args) {
        const threading::InstanceLock held(self);
        return Function(std::move(self), std::move(args)...);
    }
};

template <auto Function>
constexpr auto locked = &Locked<Function>::call;

std::vector<Method> make_table() {
    return {
        {"__init__",
         {{"architecture", text("multi_layer")},
          {"fx", yes()},
          {"show_errors", yes()},
          {"display_error_point", no()}},
         &construct},
        {"__remove_special_characters", {{"text", text("")}}, &remove_special_characters},
        {"__normalize_text", {{"text", text("")}}, &normalize_text},
        {"__get_stream_txt", {{"dataset_path", text("")}, {"end_tag", text("")}, {"progress", no()}}, &get_stream_txt},
        {"__removes_unwanted_text", {{"text", text("")}}, &removes_unwanted_text},
        {"__standardize_numbers", {{"numeric_list", empty_list()}}, &standardize_numbers},
        {"__get_file_embeddings", {{"file_path", text("")}}, &get_file_embeddings},
        {"__get_base64_embeddings", {{"base64_dictionary", empty_dict()}}, &get_base64_embeddings},
        {"__get_video_file_embeddings", {{"file_path", text("")}}, &get_video_file_embeddings},
        {"__get_video_base64_embeddings", {{"base64_dictionary", empty_dict()}}, &get_video_base64_embeddings},
        {"___normalize_spaces", {{"text", text("")}}, &normalize_spaces},
        {"__k_v_shift", {{"query", text("")}}, &k_v_shift},
        {"__save_key_value", {{"tokens", empty_list()}, {"save_path", text("")}}, locked<&save_key_value>},
        {"__value_to_key", {{"tokens", empty_list()}, {"save_path", text("")}}, &value_to_key},
        {"__save_tensor", {{"embeddings_vectors", empty_list()}, {"save_path", text("")}}, locked<&save_tensor>},
        {"__is_valid_dataset_path", {{"dataset_path", none()}}, &is_valid_dataset_path},
        {"__get_system_temp_directory", {}, &get_system_temp_directory},
        {"__get_current_timestamp", {}, &get_current_timestamp},
        {"__stream_json_records", {{"dataset_path", text("")}, {"progress", yes()}}, &stream_json_records},
        {"__stream_txt_records", {{"dataset_path", text("")}, {"end_tag", text("")}, {"progress", no()}}, &stream_txt_records},
        {"__stream_excel_records", {{"dataset_path", text("")}, {"progress", no()}}, &stream_excel_records},
        {"__stream_string_records", {{"string", text("")}, {"end_tag", text("")}, {"progress", no()}}, &stream_string_records},
        {"__get_input_output", {{"json_dictionary", empty_dict()}}, &get_input_output},
        {"__add_fit", {{"prompt", text("")}, {"answer", text("")}, {"file_path", text("")}}, locked<&add_fit>},
        {"__save_tensors_dictionary", {{"tensors", empty_dict()}, {"tensors_path", text("")}}, locked<&save_tensors_dictionary>},
        {"__find_file", {{"data_path", text("")}, {"extension", text("")}, {"disregard", empty_list()}}, &find_file},
        {"__load_tensors_dictionary", {{"tensors_path", text("")}}, locked<&load_tensors_dictionary>},
        {"__get_similarity",
         {{"input_embeddings", empty_list()},
          {"file_embeddings", empty_list()},
          {"save_path", text("")},
          {"precision", real(0.8)}},
         &get_similarity},
        {"__key_to_value", {{"keys", empty_list()}, {"save_path", text("")}}, &key_to_value},
        {"__compact_model", {{"model_path", text("")}, {"file_path", text("")}, {"progress", yes()}}, locked<&compact_model>},
        {"__decompact_model", {{"file_path", text("")}, {"model_path", text("")}, {"progress", yes()}}, locked<&decompact_model>},
        {"__delete_directory", {{"directory_path", text("")}}, locked<&delete_directory>},
        {"addHiddenLayer", {{"num_neurons", integer(1)}}, &add_hidden_layer},
        {"fit",
         {{"dataset_path", text("")},
          {"interaction", yes()},
          {"activation_function", text("linear")},
          {"bias", real(0.0)},
          {"learning_rate", real(1.0)},
          {"stochastic_factor", no()},
          {"progress", yes()}},
         locked<&fit>},
        {"train",
         {{"dataset_path", text("")},
          {"interaction", yes()},
          {"activation_function", text("linear")},
          {"bias", real(0.0)},
          {"learning_rate", real(1.0)},
          {"stochastic_factor", no()},
          {"progress", yes()}},
         locked<&train>},
        {"saveModel", {{"model_path", text("")}, {"progress", yes()}}, locked<&save_model>},
        {"loadModel", {{"model_path", text("")}, {"progress", yes()}}, locked<&load_model>},
        {"__inference", {{"messages", empty_list()}, {"stream", yes()}, {"precision", none()}}, &answer_messages},
        {"inference",
         {{"messages", empty_list()}, {"stream", yes()}, {"precision", none()}, {"force_result", yes()}},
         &inference},
        {"predict",
         {{"messages", empty_list()}, {"stream", yes()}, {"precision", none()}, {"force_result", yes()}},
         &predict},
        {"__insertion", {{"messages", empty_list()}}, &insertion},
        {"close", {}, locked<&close>},
    };
}

py::object make_default(const Default &value) {
    switch (value.kind) {
    case Default::Text: return py::str(value.text);
    case Default::None: return py::none();
    case Default::True: return py::bool_(true);
    case Default::False: return py::bool_(false);
    case Default::Integer: return py::int_(static_cast<long long>(value.number));
    case Default::Float: return py::float_(value.number);
    case Default::List: return py::list();
    case Default::Dict: return py::dict();
    }
    return py::none();
}

template <class Function, std::size_t... I>
void bind(ClassBuilder &cls, const Method &method, Function function, std::index_sequence<I...>) {
    if (method.parameters.size() != sizeof...(I)) {
        throw std::logic_error(std::string("VorlanTensors.") + method.name +
                               ": the function does not take the parameters of its row");
    }
    if constexpr (sizeof...(I) == 0) {
        cls.def(method.name, function);
    } else {
        // One default object per parameter, made now: a [] or {} default is the
        // same object in every call that omits the argument.
        cls.def(method.name, function,
                (py::arg(method.parameters[I].name) = make_default(method.parameters[I].value))...);
    }
}

template <class... Args>
void bind(ClassBuilder &cls, const Method &method, py::object (*function)(py::object, Args...)) {
    bind(cls, method, function, std::index_sequence_for<Args...>{});
}

// Plain C++ data, made when the library is loaded; no Python code runs.
const std::vector<Method> kTable = make_table();

}  // namespace

const std::vector<Method> &method_table() { return kTable; }

py::object build_class(py::module_ &module) {
    // The methods carry no documentation strings, not even generated signatures.
    py::options options;
    options.disable_function_signatures();
    ClassBuilder cls(module, kClass);
    for (const Method &method : method_table()) {
        std::visit([&](auto function) { bind(cls, method, function); }, method.implementation);
    }
    return cls.build();
}

}  // namespace vorlan::tensors
