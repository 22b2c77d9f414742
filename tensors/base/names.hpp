// The names of VorlanTensors' private state and private methods, each written
// once: a misspelt constant does not compile, where a misspelt literal would
// read as a missing attribute and fall back silently. The names are the ones
// the class gives (two leading underscores); they are stored on the instance
// in the host's private-name form ("_VorlanTensors__files_path").
//
//   const Private state(self, kClass);
//   py::object work = state.get(attribute::kFilesPath);
//   host::call_private(self, kClass, method::kFindFile, py::arg("data_path") = path);
//   guarded(self, method::kCompactModel, body, fallback);   // reports "VorlanTensors.__compact_model"
#pragma once

namespace vorlan::tensors {

inline constexpr const char *kClass = "VorlanTensors";

// Instance attributes, set by __init__ unless said otherwise.
namespace attribute {

// Failure reporting (tensors/core/error_report)
inline constexpr const char *kShowErrors = "__show_errors";                 // print failures at all
inline constexpr const char *kDisplayErrorPoint = "__display_error_point";  // also print the traceback
inline constexpr const char *kPrintExc = "__print_exc";                     // traceback.print_exc, taken at __init__

// Collaborators
inline constexpr const char *kConstants = "__constants";  // the sibling module's constants table
inline constexpr const char *kVorlan = "__Vorlan";        // the core network (a Vorlan instance)

// Directories and model files
inline constexpr const char *kFilesPath = "__files_path";                    // the training work directory
inline constexpr const char *kModelPath = "__model_path";                    // the model archive last loaded
inline constexpr const char *kExtractionDirectory = "__extraction_directory";  // where that archive is unpacked
// The other extraction directories this instance made (a list made on first
// use, not by __init__), removed by close.
inline constexpr const char *kMadeExtractionDirectories = "__made_extraction_directories";
// The parent of the training work directory, when training made it (set on
// first use, not by __init__); removed with the work directory once empty.
inline constexpr const char *kMadeWorkParent = "__made_work_parent";
// The instance's token in the marks it puts into the extraction directories
// it uses (16 hex digits, made on first use, not by __init__).
inline constexpr const char *kExtractionUser = "__extraction_user";

// Model state
inline constexpr const char *kGeneration = "__generation";                    // an int, at least 1
inline constexpr const char *kAdjustedModel = "__adjusted_model";             // fit wrote a configuration
inline constexpr const char *kLoadedModel = "__loaded_model";                 // loadModel succeeded
inline constexpr const char *kVorlanConfiguration = "__vorlan_configuration";  // siblings/vorlan/configuration.hpp
inline constexpr const char *kAddHiddenLayer = "__add_hidden_layer";          // addHiddenLayer's result

// Answering
inline constexpr const char *kOutput = "__OUTPUT";        // the answer record of the last call
inline constexpr const char *kDisregard = "__disregard";  // model files the finder skips

}  // namespace attribute

// Private methods, in the order of the method table.
namespace method {

// tensors/text
inline constexpr const char *kRemoveSpecialCharacters = "__remove_special_characters";
inline constexpr const char *kNormalizeText = "__normalize_text";
inline constexpr const char *kRemovesUnwantedText = "__removes_unwanted_text";
inline constexpr const char *kNormalizeSpaces = "___normalize_spaces";  // three underscores, as the class has it
inline constexpr const char *kKVShift = "__k_v_shift";

// tensors/embeddings
inline constexpr const char *kStandardizeNumbers = "__standardize_numbers";
inline constexpr const char *kGetFileEmbeddings = "__get_file_embeddings";
inline constexpr const char *kGetBase64Embeddings = "__get_base64_embeddings";
inline constexpr const char *kGetVideoFileEmbeddings = "__get_video_file_embeddings";
inline constexpr const char *kGetVideoBase64Embeddings = "__get_video_base64_embeddings";

// tensors/ingestion
inline constexpr const char *kGetStreamTxt = "__get_stream_txt";
inline constexpr const char *kIsValidDatasetPath = "__is_valid_dataset_path";
inline constexpr const char *kStreamJsonRecords = "__stream_json_records";
inline constexpr const char *kStreamTxtRecords = "__stream_txt_records";
inline constexpr const char *kStreamExcelRecords = "__stream_excel_records";
inline constexpr const char *kStreamStringRecords = "__stream_string_records";
inline constexpr const char *kGetInputOutput = "__get_input_output";

// tensors/storage
inline constexpr const char *kSaveKeyValue = "__save_key_value";
inline constexpr const char *kValueToKey = "__value_to_key";
inline constexpr const char *kKeyToValue = "__key_to_value";
inline constexpr const char *kSaveTensor = "__save_tensor";
inline constexpr const char *kSaveTensorsDictionary = "__save_tensors_dictionary";
inline constexpr const char *kLoadTensorsDictionary = "__load_tensors_dictionary";
inline constexpr const char *kGetSystemTempDirectory = "__get_system_temp_directory";
inline constexpr const char *kGetCurrentTimestamp = "__get_current_timestamp";
inline constexpr const char *kFindFile = "__find_file";
inline constexpr const char *kCompactModel = "__compact_model";
inline constexpr const char *kDecompactModel = "__decompact_model";
inline constexpr const char *kDeleteDirectory = "__delete_directory";

// tensors/core
inline constexpr const char *kAddFit = "__add_fit";

// tensors/inference
inline constexpr const char *kGetSimilarity = "__get_similarity";
inline constexpr const char *kInference = "__inference";
inline constexpr const char *kInsertion = "__insertion";

}  // namespace method
}  // namespace vorlan::tensors
