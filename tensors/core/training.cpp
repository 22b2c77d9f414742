// Training: `fit` walks a dataset record by record and `__add_fit` stores each
// prompt and answer pair as token keys and one sample in the training work
// directory; the configuration file is written once the dataset is walked.
//
// A sample is stored only when both token dictionaries took its tokens and
// every token reads back with a key: a sample holding an unknown key (0) would
// answer with empty words.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "siblings/vorlan/configuration.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/progress.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/storage/work_directories.hpp"

#include <initializer_list>

namespace vorlan::tensors {
namespace {

// True when any key equals 0, the unknown key. An empty key list gives False, but add_fit rejects
// empty lists before this check.
bool holds_unknown_key(const py::object &keys) {
    const py::int_ unknown(0);
    for (py::handle key : keys) {
        if (py::reinterpret_borrow<py::object>(key).equal(unknown)) return true;
    }
    return false;
}

// Plain suffix test over several endings. The caller lowers the path first, so 'DATA.JSON' matches
// '.json'.
bool ends_with_any(const py::str &text, std::initializer_list<const char *> endings) {
    for (const char *ending : endings) {
        if (args::truth(text.attr("endswith")(ending))) return true;
    }
    return false;
}

}  // namespace

// Stores one prompt and answer pair. The tokens go into the inputs and outputs dictionaries under
// the work directory and are read back as keys. Those keys, after an optional file vector, form
// one sample saved there. A rejection at any step returns False, and writes made by earlier steps
// stay in place.
py::object add_fit(py::object self, py::object prompt, py::object answer, py::object file_path) {
    return guarded(
        self, method::kAddFit,
        [&]() -> py::object {
            const py::str prompt_text = args::text_strip(prompt);
            const py::str answer_text = args::text_strip(answer);
            const py::str file_text = args::text_strip(file_path);
            // A value that is blank after stripping, such as '  ', rejects the pair before
            // anything is written.
            if (py::len(prompt_text) == 0 || py::len(answer_text) == 0) return py::bool_(false);

            // The vector comes first, before a later step may reject the record.
            // An instance without the media method (its lookup raises
            // AttributeError) trains without vectors; any other error of the
            // lookup is the method's failure, and an interrupt passes.
            py::object vector = py::list();
            if (py::len(file_text) != 0) {
                py::object embeddings = py::none();
                try {
                    embeddings = host::private_method(self, kClass, method::kGetFileEmbeddings);
                } catch (py::error_already_set &error) {
                    if (!error.matches(PyExc_AttributeError)) throw;
                }
                // The vector is whatever the media method returns for the file. A falsy result
                // adds no vector entry to the sample.
                if (!embeddings.is_none()) vector = embeddings(py::arg("file_path") = file_text);
            }

            // The prompt goes through the key/value shift and space normalisation, then splits on
            // any whitespace. The answer is split on single spaces as it is, so an answer 'a  b'
            // gives ['a', '', 'b'].
            py::object shifted = host::call_private(self, kClass, method::kKVShift, py::arg("query") = prompt_text);
            py::object spaced = host::call_private(self, kClass, method::kNormalizeSpaces, py::arg("text") = shifted);
            const py::list prompt_tokens = spaced.attr("split")();
            const py::list answer_tokens = answer_text.attr("split")(" ");
            // Only the prompt side can be empty here: split(' ') of a non-empty answer always
            // yields at least one element.
            if (prompt_tokens.empty() || answer_tokens.empty()) return py::bool_(false);

            const Private state(self, kClass);
            py::object join = host::import_from("os.path", "join");
            // fit sets the work directory before calling this method. A direct call on a new
            // instance finds an empty value, and join then gives the relative paths 'inputs' and
            // 'outputs'.
            py::object files_path = state.get(attribute::kFilesPath);
            py::object inputs = join(files_path, "inputs");
            py::object outputs = join(files_path, "outputs");

            py::object save_key_value = host::private_method(self, kClass, method::kSaveKeyValue);
            // Both saves run before either result is checked, so a failed input save still writes
            // the answer tokens.
            const bool inputs_written =
                args::truth(save_key_value(py::arg("tokens") = prompt_tokens, py::arg("save_path") = inputs));
            const bool outputs_written =
                args::truth(save_key_value(py::arg("tokens") = answer_tokens, py::arg("save_path") = outputs));
            if (!inputs_written || !outputs_written) return py::bool_(false);

            py::object value_to_key = host::private_method(self, kClass, method::kValueToKey);
            // Keys are read back from the same dictionaries just written. An empty key list, or
            // any key of 0, rejects the sample.
            py::object input_keys = value_to_key(py::arg("tokens") = prompt_tokens, py::arg("save_path") = inputs);
            py::object output_keys = value_to_key(py::arg("tokens") = answer_tokens, py::arg("save_path") = outputs);
            if (!args::truth(input_keys) || !args::truth(output_keys)) return py::bool_(false);
            if (holds_unknown_key(input_keys) || holds_unknown_key(output_keys)) return py::bool_(false);

            // The sample is [vector, input_keys, output_keys] with a file vector and [input_keys,
            // output_keys] without one.
            py::list sample;
            if (args::truth(vector)) sample.append(vector);
            sample.append(input_keys);
            sample.append(output_keys);
            // The result of the tensor save becomes the result of add_fit.
            return host::call_private(self, kClass, method::kSaveTensor, py::arg("embeddings_vectors") = sample,
                                      py::arg("save_path") = files_path);
        },
        [] { return py::bool_(false); });
}

// Runs a whole training pass. It builds the network configuration, checks the dataset path and
// names the work directory if none is set. It then streams records through the add-fit method and
// finally saves configuration.json. The save result is both the return value and the
// adjusted-model flag.
py::object fit(py::object self, py::object dataset_path, py::object interaction, py::object activation_function,
               py::object bias, py::object learning_rate, py::object stochastic_factor, py::object progress) {
    // Not inside an answer or a load of the instance in this thread (code a
    // signal handler or a finalizer runs there).
    if (const char *why = answering::storage_refusal(self)) return report_refusal(self, "fit", why, py::bool_(false));
    return guarded(
        self, "fit",
        [&]() -> py::object {
            const py::str path = args::text_strip(dataset_path);
            // Non-numeric flags fall back to defaults: interaction and progress default on,
            // stochastic_factor off. bias and learning_rate fall back to 0.0 and 1.0 through
            // number_or.
            const bool interacting = args::is_number(interaction) ? args::truth(interaction) : true;
            const py::str activation = args::text_lower_strip(activation_function);
            const double bias_value = args::number_or(bias, 0.0);
            const double rate = args::number_or(learning_rate, 1.0);
            const bool stochastic = args::is_number(stochastic_factor) ? args::truth(stochastic_factor) : false;
            const bool show = progress_wanted(progress);

            const Private state(self, kClass);
            namespace position = network_configuration;
            // Filled by named position, so the list order follows network_configuration and not
            // the order of these lines.
            py::object values[position::kCount];
            values[position::kInteraction] = py::bool_(interacting);
            values[position::kActivationFunction] = activation;
            values[position::kBias] = py::float_(bias_value);
            values[position::kLearningRate] = py::float_(rate);
            values[position::kStochasticFactor] = py::bool_(stochastic);
            // Holds the result stored by addHiddenLayer, or False if that method has not been
            // called since construction.
            values[position::kHiddenLayerAdded] = state.get(attribute::kAddHiddenLayer);
            py::list configuration;
            for (const py::object &value : values) configuration.append(value);
            state.set(attribute::kVorlanConfiguration, configuration);

            py::object print = host::import_from("builtins", "print");
            // The configuration is stored before this check, so a bad path still replaces the
            // previous configuration.
            if (!args::truth(
                    host::call_private(self, kClass, method::kIsValidDatasetPath, py::arg("dataset_path") = path))) {
                print("The path to the specified dataset DOES NOT EXIST!");
                print("dataset_path:", path);
                return py::bool_(false);
            }

            py::object end_tag = self.attr("end_tag");
            // A falsy end_tag, such as None or '', becomes ''; any other value is replaced by its
            // text.
            end_tag = args::truth(end_tag) ? py::object(args::text(end_tag)) : py::object(py::str(""));
            self.attr("end_tag") = end_tag;

            py::object join = host::import_from("os.path", "join");
            // The work directory is named once per instance, as temp directory joined with a
            // timestamp. Later fits reuse it and add to the same dictionaries.
            if (!args::truth(state.get(attribute::kFilesPath))) {
                py::object temporary = host::call_private(self, kClass, method::kGetSystemTempDirectory);
                py::object timestamp = host::call_private(self, kClass, method::kGetCurrentTimestamp);
                state.set(attribute::kFilesPath, join(temporary, timestamp));
                note_work_directory(self, state.get(attribute::kFilesPath));
            }

            // The format is picked by lowered suffix: '.json', then '.txt' or '.md', then '.csv'
            // or '.xlsx'. For example, 'Data.XLSX' streams as Excel, while 'data.parquet' returns
            // False after the work directory is named but before any record is read.
            const py::str ending = path.attr("lower")();
            py::object records;
            if (ends_with_any(ending, {".json"})) {
                records = host::call_private(self, kClass, method::kStreamJsonRecords, py::arg("dataset_path") = path,
                                             py::arg("progress") = show);
            } else if (ends_with_any(ending, {".txt", ".md"})) {
                records = host::call_private(self, kClass, method::kStreamTxtRecords, py::arg("dataset_path") = path,
                                             py::arg("end_tag") = end_tag, py::arg("progress") = show);
            } else if (ends_with_any(ending, {".csv", ".xlsx"})) {
                records = host::call_private(self, kClass, method::kStreamExcelRecords, py::arg("dataset_path") = path,
                                             py::arg("progress") = show);
            } else {
                return py::bool_(false);
            }

            py::object get_input_output = host::private_method(self, kClass, method::kGetInputOutput);
            py::object add = host::private_method(self, kClass, method::kAddFit);
            // Records are pulled one at a time from the stream, and falsy ones are skipped. The
            // result of each add is ignored, so a rejected pair does not stop the walk.
            for (py::handle item : records) {
                if (!args::truth(item)) continue;
                py::object record = get_input_output(py::arg("json_dictionary") = item);
                py::object get = record.attr("get");
                const py::str input = args::text_strip(get("input", ""));
                const py::str output = args::text_strip(get("output", ""));
                const py::str file_path = args::text_strip(get("file_path", ""));
                if (py::len(input) == 0 || py::len(output) == 0) continue;
                add(py::arg("prompt") = input, py::arg("answer") = output, py::arg("file_path") = file_path);
            }

            // Written after the walk even if no pair was stored. It captures the instance
            // attributes as they stand now, plus the configuration list built above.
            py::dict model_configuration;
            model_configuration["precision"] = self.attr("precision");
            model_configuration["end_tag"] = self.attr("end_tag");
            model_configuration["delay"] = self.attr("delay");
            model_configuration["generalization"] = self.attr("generalization");
            model_configuration["generation"] = state.get(attribute::kGeneration);
            model_configuration["vorlan_configuration"] = state.get(attribute::kVorlanConfiguration);
            py::object save_tensors_dictionary = host::private_method(self, kClass, method::kSaveTensorsDictionary);
            py::object written = save_tensors_dictionary(
                py::arg("tensors") = model_configuration,
                py::arg("tensors_path") = join(state.get(attribute::kFilesPath), "configuration.json"));
            state.set(attribute::kAdjustedModel, written);
            return written;
        },
        [] { return py::bool_(false); });
}

py::object train(py::object self, py::object dataset_path, py::object interaction, py::object activation_function,
                 py::object bias, py::object learning_rate, py::object stochastic_factor, py::object progress) {
    return guarded(
        self, "train",
        [&]() -> py::object {
            // Calls fit through attribute lookup, so whatever the instance's fit attribute
            // resolves to runs, with train's own guard around it.
            return self.attr("fit")(py::arg("dataset_path") = dataset_path, py::arg("interaction") = interaction,
                                    py::arg("activation_function") = activation_function, py::arg("bias") = bias,
                                    py::arg("learning_rate") = learning_rate,
                                    py::arg("stochastic_factor") = stochastic_factor, py::arg("progress") = progress);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::tensors
