// The answering procedure: the last chat message becomes the key list of its
// prompt, the sample search finds the best stored answer (with trimmed key
// lists when the whole one finds nothing below precision 1.0, then with the
// other model archives of the folder), and the answer's words come back whole
// or word by word. Another archive that gets loaded answers in a new round of
// the same loop, never in a nested call, however many archives there are,
// unless a host put its own procedure on the instance: that one is called.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/inference/arguments.hpp"
#include "tensors/inference/sample_reading.hpp"
#include "tensors/inference/scoring_core.hpp"
#include "tensors/storage/extraction_users.hpp"
#include "tensors/storage/shared_environments.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>

namespace vorlan::tensors {

namespace {

using namespace answering;

// The normalised arguments a round hands to the next one after it loaded
// another model archive.
struct NextRound {
    py::object messages;
    py::object stream;
    py::object precision;
};

// The instance's method `method` called with these keyword arguments; when
// it is still the class's own, its function is called directly with them.
template <class Direct, class... Values>
py::object instance_call(const py::object &self, const char *method, Direct direct,
                         std::initializer_list<const char *> names, const Values &...values) {
    py::object bound = host::private_method(self, kClass, method);
    if (host::is_own_method(bound, self, kClass, method)) return direct(self, values...);
    py::dict keywords;
    auto name_at = names.begin();
    ((keywords[py::str(*name_at++)] = values), ...);
    return host::steal(PyObject_Call(bound.ptr(), py::tuple().ptr(), keywords.ptr()));
}

bool is_list_or_tuple(const py::handle &value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// The vector of the message's one attachment, by the first of these keys
// that is present; an empty list when there is none.
py::object attachment_vector(const py::object &self, const py::dict &chat) {
    py::object file_path = py::str("");
    py::object base64_dictionary = py::dict();
    if (chat.contains("file_path")) {
        file_path = chat["file_path"];
    } else if (chat.contains("file_paths")) {
        file_path = chat["file_paths"];
    } else if (chat.contains("base64")) {
        py::object carried = chat["base64"];
        if (is_list_or_tuple(carried) && py::len(carried) > 0) base64_dictionary = last_item(carried);
    }
    if (is_list_or_tuple(file_path)) file_path = py::len(file_path) > 0 ? last_item(file_path) : py::str("");
    file_path = args::text_strip(file_path);

    py::object file_vector = py::list();
    if (args::truth(file_path)) {
        file_vector = host::call_private(self, kClass, method::kGetFileEmbeddings, py::arg("file_path") = file_path);
    }
    if (!args::truth(file_vector) && args::truth(base64_dictionary)) {
        file_vector = host::call_private(self, kClass, method::kGetBase64Embeddings,
                                         py::arg("base64_dictionary") = base64_dictionary);
    }
    if (!args::truth(file_vector) && args::truth(base64_dictionary)) {
        file_vector = host::call_private(self, kClass, method::kGetVideoBase64Embeddings,
                                         py::arg("base64_dictionary") = base64_dictionary);
    }
    return file_vector;
}

// Whether the class's own shift depends on nothing but the text and the
// synonym table: the class's own text normalization and special character
// removal are in place (none a host put there).
bool own_text_steps(const py::object &self) {
    for (const char *name : {method::kNormalizeText, method::kRemoveSpecialCharacters}) {
        py::object found;
        try {
            found = host::private_method(self, kClass, name);
        } catch (py::error_already_set &error) {
            // The shift itself meets (and reports) the same failure.
            if (!error.matches(PyExc_Exception)) throw;
            return false;
        }
        if (!host::is_own_method(found, self, kClass, name)) return false;
    }
    return true;
}

// Whether the table is a tuple of tuples of str, which cannot change.
bool fixed_table(const py::object &table) {
    if (!PyTuple_CheckExact(table.ptr())) return false;
    for (py::handle group : py::reinterpret_borrow<py::tuple>(table)) {
        if (!PyTuple_CheckExact(group.ptr())) return false;
        for (py::handle entry : py::reinterpret_borrow<py::tuple>(group)) {
            if (!PyUnicode_CheckExact(entry.ptr())) return false;
        }
    }
    return true;
}

// The instance's synonym shift of the prompt. The class's own shift with its
// own text steps and a fixed table gives the same text at every try of an
// answering call: it is made once a call for each prompt text and table.
py::object shifted_prompt(const py::object &self, const py::object &original_prompt) {
    py::object bound = host::private_method(self, kClass, method::kKVShift);
    if (!host::is_own_method(bound, self, kClass, method::kKVShift)) return bound(py::arg("query") = original_prompt);
    if (!PyUnicode_CheckExact(original_prompt.ptr()) || !own_text_steps(self)) return k_v_shift(self, original_prompt);
    py::object table = Private(self, kClass).get(attribute::kConstants, py::none());
    // {prompt text: (table, shifted text)}, each table checked once before
    // its first entry; str keys are hashed and compared without running any
    // code of the host.
    py::object shifts = kept_for_call("synonym shifts");
    if (!shifts) {
        shifts = py::dict();
        keep_for_call("synonym shifts", shifts);
    }
    PyObject *known = PyDict_GetItemWithError(shifts.ptr(), original_prompt.ptr());
    if (!known && PyErr_Occurred()) throw py::error_already_set();
    if (known && PyTuple_GET_ITEM(known, 0) == table.ptr()) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known, 1));
    }
    py::object shifted = k_v_shift(self, original_prompt);
    const bool same_table = Private(self, kClass).get(attribute::kConstants, py::none()).is(table);
    if (same_table && fixed_table(table) &&
        PyDict_SetItem(shifts.ptr(), original_prompt.ptr(), py::make_tuple(table, shifted).ptr()) < 0) {
        throw py::error_already_set();
    }
    return shifted;
}

// The prompt's tokens: the shifted prompt (the prompt itself when the shift
// empties it) with its spaces normalized, split at white space; None when
// there is no prompt.
py::object prompt_tokens(const py::object &self, const py::object &original_prompt) {
    py::object prompt = shifted_prompt(self, original_prompt);
    if (!args::truth(prompt)) prompt = original_prompt;
    if (!args::truth(prompt)) return py::none();
    return instance_call(self, method::kNormalizeSpaces, &normalize_spaces, {"text"}, prompt).attr("split")();
}

// The prompt's keys. The class's own lookup only reads the token dictionary
// of `input_path`: its result for the same tokens and the same dictionary file
// (by identity) is kept for the rest of the answering call.
py::object prompt_keys(const py::object &self, const py::object &tokens, const py::object &input_path) {
    py::object bound = host::private_method(self, kClass, method::kValueToKey);
    if (!host::is_own_method(bound, self, kClass, method::kValueToKey)) return bound(py::arg("tokens") = tokens, py::arg("save_path") = input_path);
    std::string key;
    if (PyList_CheckExact(tokens.ptr()) && PyUnicode_CheckExact(input_path.ptr())) {
        const std::string directory = file_system_path(input_path);
        const std::string identity =
            directory.find('\0') == std::string::npos ? try_identity(directory + "/v.index") : std::string();
        if (!identity.empty()) {
            key = "keys\x1f" + directory + '\x1f' + identity;
            for (py::handle token : tokens) {
                if (!PyUnicode_CheckExact(token.ptr())) {
                    key.clear();
                    break;
                }
                key += '\x1f' + args::utf8(token);
            }
        }
    }
    py::object kept = key.empty() ? py::object() : kept_for_call(key);
    if (!kept) {
        kept = value_to_key(self, tokens, input_path);
        // A lookup that failed (it reported and gave []) is made again at the next try.
        if (key.empty() || !PyList_CheckExact(kept.ptr()) || py::len(kept) != py::len(tokens)) return kept;
        keep_for_call(key, kept);
    }
    return list_copy(kept);
}

// Whether the loaded archive was saved from datasets that gave no prompt and
// answer pair: its unpacked folder holds the configuration but no prompt token
// dictionary. Judged only for the class's own key lookup (a host's lookup
// answers for itself) and only while the folder is there.
bool trained_nothing(const py::object &self, const py::object &extraction, const py::object &input_path) {
    py::object lookup = host::private_method(self, kClass, method::kValueToKey);
    if (!host::is_own_method(lookup, self, kClass, method::kValueToKey)) return false;
    py::object join = host::import_from("os.path", "join");
    return args::truth(host::import_from("os.path", "isfile")(join(extraction, "configuration.json"))) &&
           !args::truth(host::import_from("os.path", "lexists")(join(input_path, "v.index")));
}

// Whether the prompt token dictionary of the extraction folder `directory`
// is there: true when its inputs/v.index names a file (by the try's identity
// of it, which the key lookup of the same try uses); nullopt otherwise, for
// the host's own path functions to decide. The dictionary in place tells both
// that the folder is there and that the archive holds pairs.
std::optional<bool> has_prompt_dictionary(const py::object &directory) {
    if (!PyUnicode_CheckExact(directory.ptr())) return std::nullopt;
    // os.path.join(os.path.join(directory, "inputs"), "v.index"), as prompt_keys makes it
    std::string path;
    try {
        path = file_system_path(directory);
    } catch (py::error_already_set &) {
        return std::nullopt;  // not encodable: the host's functions decide
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    if (!path.empty() && path.back() != '/') path += '/';
    path += "inputs/v.index";
    if (try_identity(path).empty()) return std::nullopt;
    return true;
}

// One report for each such archive in an answering call, however many tries
// and precisions the call goes through.
void report_trained_nothing(const py::object &self, const py::object &input_path) {
    const std::string key = "trained nothing\x1f" + file_system_path(input_path);
    if (kept_for_call(key)) return;
    keep_for_call(key, py::bool_(true));
    py::object archive = Private(self, kClass).get(attribute::kModelPath, py::str(""));
    report_problem(self, "inference",
                   py::str("{} holds no prompt and answer pair: no dataset it was trained on gave one")
                       .format(archive));
}

py::object round_of_answering(py::object self, py::object messages_argument, py::object stream_argument,
                              py::object precision_argument, std::optional<NextRound> &next, bool nested) {
    const TryScope try_scope;
    const Private state(self, kClass);
    // A database file this thread holds in another way (code run inside its
    // own read asks for it) ends the try with the report of the step that
    // met it: no other key list, no other archive.
    const environments::RefusalWatch refusals;
    auto held = [&] { return refusals.met(); };
    py::object record = answer_record(self, nested);
    record["answer"] = py::str("");
    record["next_token"] = py::str("");

    py::list messages = list_copy(messages_argument);
    const bool stream = args::is_number(stream_argument) ? args::truth(stream_argument) : true;
    std::optional<double> precision;
    if (!precision_argument.is_none()) precision = given_precision(precision_argument);
    auto default_return = [&]() -> py::object { return stream ? one_shot(record) : record; };

    if (!args::truth(state.get(attribute::kLoadedModel))) return default_return();
    if (state.get(attribute::kGeneration) < py::int_(3)) return default_return();
    if (py::len(messages) == 0) return default_return();
    if (!precision) {
        py::object own = self.attr("precision");
        precision = is_int_or_float(own) ? clamped_precision(own) : 1.0;
    }
    py::object message = last_item(messages);
    if (!args::truth(message) || !PyDict_CheckExact(message.ptr())) return default_return();
    py::dict chat = py::reinterpret_borrow<py::dict>(message);
    py::object role = args::text(chat.attr("get")("role", "")).attr("lower")().attr("strip")();
    if (!role.equal(py::str("user"))) return default_return();
    py::object original_prompt = args::text_strip(chat.attr("get")("content", ""));

    py::object file_vector = attachment_vector(self, chat);
    py::object tokens = prompt_tokens(self, original_prompt);
    if (!args::truth(tokens)) return default_return();

    // A folder whose prompt dictionary is in place has not vanished, and its
    // archive holds pairs: the host's path functions are asked only otherwise.
    const bool indexed = has_prompt_dictionary(state.get(attribute::kExtractionDirectory)).value_or(false);
    if (!indexed) restore_vanished_extraction(self);
    py::object join = host::import_from("os.path", "join");
    py::object input_path = join(state.get(attribute::kExtractionDirectory), "inputs");
    py::object output_path = join(state.get(attribute::kExtractionDirectory), "outputs");
    const py::float_ threshold(*precision);
    auto similarity = [&](const py::object &candidate) {
        return instance_call(self, method::kGetSimilarity, &get_similarity,
                             {"input_embeddings", "file_embeddings", "save_path", "precision"}, candidate,
                             file_vector, py::object(state.get(attribute::kExtractionDirectory)),
                             py::object(threshold));
    };
    // An archive that holds no pair is not searched: it answers nothing, as
    // a search that finds nothing, and the other archives of its folder are
    // asked in its place.
    const bool untrained =
        !indexed && trained_nothing(self, state.get(attribute::kExtractionDirectory), input_path);
    if (untrained) report_trained_nothing(self, input_path);
    py::object keys = untrained ? py::object(py::list()) : prompt_keys(self, tokens, input_path);
    if (held()) return default_return();
    py::object output_keys = untrained ? py::object(py::list()) : similarity(keys);
    if (!untrained && !args::truth(output_keys) && *precision < 1.0) {
        const long long drop = scoring::drop_count(py::len(keys), *precision);
        for (auto series : {&remove_left, &remove_right, &remove_both}) {
            if (args::truth(output_keys) || held()) break;
            for (py::handle candidate : series(keys, drop)) {
                output_keys = similarity(py::reinterpret_borrow<py::object>(candidate));
                if (args::truth(output_keys) || held()) break;
            }
        }
    }
    if (held()) return default_return();

    // The next untried archive answers through the instance's own procedure:
    // the class's one runs as the next round of the caller's loop, one that a
    // host put in its place is called, and its result, when truthy, is this
    // call's result.
    auto alternative = [&]() -> py::object {
        if (!load_alternative_model(self)) return py::none();
        py::object procedure = host::private_method(self, kClass, method::kInference);
        if (host::is_own_method(procedure, self, kClass, method::kInference)) {
            next = NextRound{messages, py::bool_(stream), threshold};
            return py::bool_(true);
        }
        // The host's procedure answers as the caller's own call would.
        const RecordUse::Handover handed_over(self);
        return procedure(py::arg("messages") = messages, py::arg("stream") = py::bool_(stream),
                         py::arg("precision") = threshold);
    };
    auto handed_on = [&](py::object other) -> std::optional<py::object> {
        if (next) return py::object(py::none());
        if (args::truth(other)) return other;
        return std::nullopt;
    };
    if (!args::truth(output_keys)) {
        if (auto result = handed_on(alternative())) return *result;
        return default_return();
    }
    py::object words = instance_call(self, method::kKeyToValue, &key_to_value, {"keys", "save_path"}, output_keys,
                                     output_path);
    if (held()) return default_return();
    if (!args::truth(words)) {
        if (auto result = handed_on(alternative())) return *result;
        return default_return();
    }
    py::object answer = py::str(" ").attr("join")(words).attr("strip")();
    if (!args::truth(answer)) {
        if (auto result = handed_on(alternative())) return *result;
    }

    if (args::truth(answer)) {
        if (args::truth(self.attr("generalization"))) answer = replace_common_word_pairs(original_prompt, answer);
        state.set(attribute::kDisregard, py::list());
        if (stream) {
            py::object delay = self.attr("delay");
            double pause = 0.005;
            if (is_int_or_float(delay)) {
                pause = PyFloat_AsDouble(delay.ptr());
                if (pause == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                if (std::isnan(pause)) pause = 0.0;
                if (0.0 > pause) pause = 0.0;
            }
            self.attr("delay") = py::float_(pause);
            py::object sleep = host::import_from("time", "sleep");
            return word_stream(self, record, sleep, answer);
        }
        record["answer"] = answer;
        return record;
    }

    py::object end_tag = self.attr("end_tag");
    if (args::truth(end_tag)) {
        record["next_token"] = end_tag;
        record["answer"] = end_tag;
    }
    return stream ? one_shot(record) : record;
}

}  // namespace

py::object answer_messages(py::object self, py::object messages, py::object stream, py::object precision) {
    ReadingScope scope(ReadingScope::Opening::join);
    // The refusals of files this thread holds are counted for the public
    // call whose try this is, or for this call alone.
    std::optional<environments::RefusalScope> refusals;
    if (!within_answering_call(self)) refusals.emplace();
    const RecordUse use(self, RecordUse::Kind::answer);
    for (;;) {
        std::optional<NextRound> next;
        py::object result = guarded(
            self, method::kInference,
            [&] {
                if (use.refusal()) {
                    PyErr_SetString(PyExc_RuntimeError, use.refusal());
                    throw py::error_already_set();
                }
                return round_of_answering(self, messages, stream, precision, next, use.nested());
            },
            [&] {
                next.reset();
                return answer_record(self, use.nested());
            });
        if (!next) return result;
        messages = next->messages;
        stream = next->stream;
        precision = next->precision;
    }
}

}  // namespace vorlan::tensors
