/*
 * Builds the Python class from a static table of rows, each naming a method, its parameters with
 * their defaults and the C++ function behind it. make_table fills the table once, when the library
 * is loaded. build_class then walks it in order: for each row, std::visit recovers the function
 * pointer's arity, and bind registers the function with pybind11 keyword arguments whose defaults
 * come from make_default. Some rows are wrapped by locked or answering_locked, which take the
 * instance lock before calling the function and turn a refused lock into the method's failure
 * value. A row whose parameter count disagrees with its function's stops the class build with a
 * logic_error.
 */
#include "tensors/core/method_table.hpp"

#include "common/classes.hpp"
#include "common/threading.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/inference/answering.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorlan::tensors {
namespace {

// Shorthands for the Default of a parameter. Only text fills the text field, and only integer and
// real fill number. integer keeps its value as a double, and make_default truncates it to a long
// long.
constexpr Default text(const char *value) { return {Default::Text, value}; }
constexpr Default none() { return {Default::None}; }
constexpr Default yes() { return {Default::True}; }
constexpr Default no() { return {Default::False}; }
constexpr Default integer(double value) { return {Default::Integer, "", value}; }
constexpr Default real(double value) { return {Default::Float, "", value}; }
constexpr Default empty_list() { return {Default::List}; }
constexpr Default empty_dict() { return {Default::Dict}; }

// The method run with the instance's lock held (common/threading.hpp): the
// rows that write the training work directory, the token dictionaries, the
// sample file, archives and extraction directories, or remove them, and the
// answering methods, which read the loaded model and may load another.
template <auto Function, threading::InstanceLock::Hold Kind>
struct Locked;

// A call whose lock was refused (common/threading.hpp: code that runs while
// its thread holds what the instance's other thread may wait for, such as a
// signal handler) is reported as the method's failure and gives what a
// failed call gives: the empty answer record, or False.
Object refused(Object self, const char *method, threading::InstanceLock::Hold kind,
               const threading::Refused &refusal) {
    // A whole hold answers False on refusal. Only pausing holds, which only the answering rows
    // use, get the answer record instead.
    if (kind == threading::InstanceLock::Hold::whole) {
        return report_refusal(self, method, refusal.what(), py::bool_(false));
    }
    // The record comes from the instance, then its answer and next_token are set to empty strings
    // in the copy given back.
    py::object record = answering::answer_record(self);
    record["answer"] = py::str("");
    record["next_token"] = py::str("");
    return report_refusal(self, method, refusal.what(), record);
}

// Partial specialisation that recovers the argument types from the function pointer's type. This
// gives call exactly the function's signature, so pybind11 sees the same parameter count as the
// row.
template <class... Args, Object (*Function)(Object, Args...), threading::InstanceLock::Hold Kind>
struct Locked<Function, Kind> {
    // Each (Function, Kind) pair is its own class, so every wrapped row keeps its own name. The
    // name is read only when a lock is refused.
    static inline const char *name = "";  // the method's, set once when the table is made
    static Object call(Object self, Args... args) {
        // The lock lives in an optional so it can be emplaced inside the try and still be held
        // across the call below. It is released when call returns or throws.
        std::optional<threading::InstanceLock> held;
        try {
            held.emplace(self, Kind);
        } catch (const threading::Refused &refusal) {
            // Only a refusal is caught here. An exception from Function itself passes to pybind11,
            // and the destructor of held releases the lock on the way out.
            return refused(std::move(self), name, Kind, refusal);
        }
        return Function(std::move(self), std::move(args)...);
    }
};

// Stores the row's name in the wrapper's static slot and returns the address of call. Because
// make_table runs at load, before any method can be called, the name is always set before it is
// read.
template <auto Function, threading::InstanceLock::Hold Kind>
auto named(const char *name) {
    Locked<Function, Kind>::name = name;
    return &Locked<Function, Kind>::call;
}

template <auto Function>
auto locked(const char *name) {
    // Whole holds keep the instance lock for the entire call, with no pause.
    return named<Function, threading::InstanceLock::Hold::whole>(name);
}
// Answering: the lock is set aside while a streamed answer pauses between words.
template <auto Function>
auto answering_locked(const char *name) {
    return named<Function, threading::InstanceLock::Hold::pausing>(name);
}

// The parameter list of each row must match its function's arity, and bind checks this. Names come
// either from method:: constants or as literal strings, and the Python class exposes them exactly
// as given.
std::vector<Method> make_table() {
    return {
        {"__init__",
         {{"architecture", text("multi_layer")},
          {"fx", yes()},
          {"show_errors", yes()},
          {"display_error_point", no()}},
         &construct},
        {method::kRemoveSpecialCharacters, {{"text", text("")}}, &remove_special_characters},
        {method::kNormalizeText, {{"text", text("")}}, &normalize_text},
        {method::kGetStreamTxt,
         {{"dataset_path", text("")}, {"end_tag", text("")}, {"progress", no()}},
         &get_stream_txt},
        {method::kRemovesUnwantedText, {{"text", text("")}}, &removes_unwanted_text},
        {method::kStandardizeNumbers, {{"numeric_list", empty_list()}}, &standardize_numbers},
        {method::kGetFileEmbeddings, {{"file_path", text("")}}, &get_file_embeddings},
        {method::kGetBase64Embeddings, {{"base64_dictionary", empty_dict()}}, &get_base64_embeddings},
        {method::kGetVideoFileEmbeddings, {{"file_path", text("")}}, &get_video_file_embeddings},
        {method::kGetVideoBase64Embeddings, {{"base64_dictionary", empty_dict()}}, &get_video_base64_embeddings},
        {method::kNormalizeSpaces, {{"text", text("")}}, &normalize_spaces},
        {method::kKVShift, {{"query", text("")}}, &k_v_shift},
        {method::kSaveKeyValue, {{"tokens", empty_list()}, {"save_path", text("")}},
         locked<&save_key_value>(method::kSaveKeyValue)},
        {method::kValueToKey, {{"tokens", empty_list()}, {"save_path", text("")}}, &value_to_key},
        {method::kSaveTensor, {{"embeddings_vectors", empty_list()}, {"save_path", text("")}},
         locked<&save_tensor>(method::kSaveTensor)},
        {method::kIsValidDatasetPath, {{"dataset_path", none()}}, &is_valid_dataset_path},
        {method::kGetSystemTempDirectory, {}, &get_system_temp_directory},
        {method::kGetCurrentTimestamp, {}, &get_current_timestamp},
        {method::kStreamJsonRecords, {{"dataset_path", text("")}, {"progress", yes()}}, &stream_json_records},
        {method::kStreamTxtRecords,
         {{"dataset_path", text("")}, {"end_tag", text("")}, {"progress", no()}},
         &stream_txt_records},
        {method::kStreamExcelRecords, {{"dataset_path", text("")}, {"progress", no()}}, &stream_excel_records},
        {method::kStreamStringRecords,
         {{"string", text("")}, {"end_tag", text("")}, {"progress", no()}},
         &stream_string_records},
        {method::kGetInputOutput, {{"json_dictionary", empty_dict()}}, &get_input_output},
        {method::kAddFit, {{"prompt", text("")}, {"answer", text("")}, {"file_path", text("")}},
         locked<&add_fit>(method::kAddFit)},
        {method::kSaveTensorsDictionary,
         {{"tensors", empty_dict()}, {"tensors_path", text("")}},
         locked<&save_tensors_dictionary>(method::kSaveTensorsDictionary)},
        {method::kFindFile,
         {{"data_path", text("")}, {"extension", text("")}, {"disregard", empty_list()}},
         &find_file},
        {method::kLoadTensorsDictionary, {{"tensors_path", text("")}},
         locked<&load_tensors_dictionary>(method::kLoadTensorsDictionary)},
        {method::kGetSimilarity,
         {{"input_embeddings", empty_list()},
          {"file_embeddings", empty_list()},
          {"save_path", text("")},
          {"precision", real(0.8)}},
         &get_similarity},
        {method::kKeyToValue, {{"keys", empty_list()}, {"save_path", text("")}}, &key_to_value},
        {method::kCompactModel,
         {{"model_path", text("")}, {"file_path", text("")}, {"progress", yes()}},
         locked<&compact_model>(method::kCompactModel)},
        {method::kDecompactModel,
         {{"file_path", text("")}, {"model_path", text("")}, {"progress", yes()}},
         locked<&decompact_model>(method::kDecompactModel)},
        {method::kDeleteDirectory, {{"directory_path", text("")}}, locked<&delete_directory>(method::kDeleteDirectory)},
        {"addHiddenLayer", {{"num_neurons", integer(1)}}, &add_hidden_layer},
        {"fit",
         {{"dataset_path", text("")},
          {"interaction", yes()},
          {"activation_function", text("linear")},
          {"bias", real(0.0)},
          {"learning_rate", real(1.0)},
          {"stochastic_factor", no()},
          {"progress", yes()}},
         locked<&fit>("fit")},
        {"train",
         {{"dataset_path", text("")},
          {"interaction", yes()},
          {"activation_function", text("linear")},
          {"bias", real(0.0)},
          {"learning_rate", real(1.0)},
          {"stochastic_factor", no()},
          {"progress", yes()}},
         locked<&train>("train")},
        {"saveModel", {{"model_path", text("")}, {"progress", yes()}}, locked<&save_model>("saveModel")},
        {"loadModel", {{"model_path", text("")}, {"progress", yes()}}, locked<&load_model>("loadModel")},
        {method::kInference,
         {{"messages", empty_list()}, {"stream", yes()}, {"precision", none()}},
         answering_locked<&answer_messages>(method::kInference)},
        {"inference",
         {{"messages", empty_list()}, {"stream", yes()}, {"precision", none()}, {"force_result", yes()}},
         answering_locked<&inference>("inference")},
        {"predict",
         {{"messages", empty_list()}, {"stream", yes()}, {"precision", none()}, {"force_result", yes()}},
         answering_locked<&predict>("predict")},
        {method::kInsertion, {{"messages", empty_list()}}, answering_locked<&insertion>(method::kInsertion)},
        {"close", {}, locked<&close>("close")},
    };
}

// Makes a fresh Python object for one default. For example, integer(1) gives int 1, real(0.8)
// gives float 0.8 and text("linear") gives str 'linear'. The trailing return covers only a kind
// outside the enum.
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
    // Rejects a row whose parameter list disagrees with its function. For example, a row listing
    // three parameters on a Method2 pointer throws here, at class build, instead of binding
    // misnamed arguments.
    if (method.parameters.size() != sizeof...(I)) {
        throw std::logic_error(std::string(kClass) + "." + method.name +
                               ": the function does not take the parameters of its row");
    }
    // Parameterless methods, such as close, are defined with no keyword list.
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

// The table has static storage, so the returned reference stays valid while the library is loaded.
const std::vector<Method> &method_table() { return kTable; }

py::object build_class(py::module_ &module) {
    // The methods carry no documentation strings, not even generated signatures.
    py::options options;
    options.disable_function_signatures();
    ClassBuilder cls(module, kClass);
    // Each row is visited with its stored pointer's real type, which picks the bind overload for
    // that arity.
    for (const Method &method : method_table()) {
        std::visit([&](auto function) { bind(cls, method, function); }, method.implementation);
    }
    // Reached only if every row bound; a logic_error from bind leaves the class unbuilt.
    return cls.build();
}

}  // namespace vorlan::tensors
