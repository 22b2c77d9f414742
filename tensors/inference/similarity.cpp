// The sample search: one sample file of the model directory, chosen by the
// rounded mean of the prompt's keys, is read record by record, and the outputs
// of the first record with the best score at or above the precision are the
// answer keys. Scores: the key overlap of the stored input keys with the
// prompt's keys, or, once hidden layers were added, how close the core network
// trained on the prompt's keys predicts the record's keys to a match.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "siblings/vorlan/configuration.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/inference/arguments.hpp"
#include "tensors/inference/directory_walk.hpp"
#include "tensors/inference/sample_reading.hpp"
#include "tensors/inference/scoring_core.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::tensors {
namespace {

using answering::is_int_or_float;
using answering::last_item;

// The items of an exact list or tuple as native numbers, when all are plain
// integers that fit.
bool plain_integers(const py::handle &keys, std::vector<long long> &out) {
    out.clear();
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(keys.ptr());
    PyObject **items = PySequence_Fast_ITEMS(keys.ptr());
    out.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::handle item(items[i]);
        if (!PyLong_CheckExact(item.ptr())) return false;
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (overflow) return false;
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(value);
    }
    return true;
}

// The five training options of the core network, each read by itself from the
// network configuration; an item that is missing or fails to convert takes its
// fallback without a message.
struct NetworkOptions {
    py::object interaction = py::bool_(true);
    py::object activation_function = py::str("linear");
    py::object bias = py::float_(0.0);
    py::object learning_rate = py::float_(1.0);
    py::object stochastic_factor = py::bool_(false);
};

template <class Convert>
void read_option(const py::object &configuration, network_configuration::Position position, py::object &target,
                 Convert convert) {
    try {
        py::object item = host::item(configuration, position);
        target = convert(item);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    } catch (py::builtin_exception &) {
    }
}

NetworkOptions network_options(const Private &state) {
    NetworkOptions options;
    py::object configuration;
    try {
        configuration = state.get(attribute::kVorlanConfiguration);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return options;
    }
    using namespace network_configuration;
    auto to_bool = [](py::object v) -> py::object { return py::bool_(args::truth(v)); };
    auto to_float = [](py::object v) { return host::to_float(v); };
    read_option(configuration, kInteraction, options.interaction, to_bool);
    read_option(configuration, kActivationFunction, options.activation_function,
                [](py::object v) -> py::object { return args::text(v).attr("lower")().attr("strip")(); });
    read_option(configuration, kBias, options.bias, to_float);
    read_option(configuration, kLearningRate, options.learning_rate, to_float);
    read_option(configuration, kStochasticFactor, options.stochastic_factor, to_bool);
    return options;
}

// The value with a 1.0 appended along its first axis longer than 1 (the last
// axis when none is), as nested lists of floats: 7 gives [7.0, 1.0].
py::object append_one(const py::handle &nested) {
    if (is_int_or_float(nested)) {
        py::list pair;
        pair.append(host::to_float(nested));
        pair.append(py::float_(1.0));
        return pair;
    }
    py::object float64 = host::import_from("numpy", "float64");
    py::object value = py::reinterpret_borrow<py::object>(nested);
    if (!PyList_Check(nested.ptr())) {
        py::list wrapped;
        wrapped.append(nested);
        value = wrapped;
    }
    py::object array = host::import_from("numpy", "array")(value, py::arg("dtype") = float64);
    py::tuple shape = array.attr("shape");
    const Py_ssize_t dimensions = static_cast<Py_ssize_t>(shape.size());
    Py_ssize_t axis = dimensions - 1;
    for (Py_ssize_t i = 0; i < dimensions; ++i) {
        if (shape[static_cast<size_t>(i)].cast<long long>() > 1) {
            axis = i;
            break;
        }
    }
    py::list ones_shape(shape);
    ones_shape[static_cast<size_t>(axis)] = py::int_(1);
    py::object ones = host::import_from("numpy", "ones")(py::tuple(ones_shape), py::arg("dtype") = float64);
    return host::import_from("numpy", "concatenate")(py::make_tuple(array, ones), py::arg("axis") = axis).attr("tolist")();
}

struct Prompt {
    py::list keys;
    mutable py::object key_set;  // set(keys), made when a record needs it
    bool native = false;
    std::vector<long long> native_keys;
    scoring::PromptKeys sorted;
};

double overlap_score(const Prompt &prompt, const py::handle &record_keys, const SampleRecord *record) {
    if (prompt.native && record && record->native) {
        return scoring::overlap(prompt.sorted, record->native_keys.data(), record->native_keys.size());
    }
    const size_t n = py::len(prompt.keys);
    const size_t m = py::len(record_keys);
    if (!scoring::comparable(n, m)) return -1.0;
    py::set record_set(py::reinterpret_borrow<py::object>(record_keys));
    if (!prompt.key_set) prompt.key_set = py::set(prompt.keys);
    const py::object common = host::steal(PyNumber_And(prompt.key_set.ptr(), record_set.ptr()));
    const size_t count = static_cast<size_t>(PySet_GET_SIZE(common.ptr()));
    return static_cast<double>(count) / static_cast<double>(n < m ? n : m);
}

// Trains the network on the prompt's keys and scores how close its prediction
// for the record's keys comes to 1.0: 1.0 - |1.0 - p|, floored at 0.0, so that
// a closer prediction scores higher. A falsy training result gives the overlap.
double network_score(const Private &state, const Prompt &prompt, const py::handle &record_keys,
                     const SampleRecord *record) {
    const NetworkOptions options = network_options(state);
    py::object input_layer = host::steal(PySequence_List(prompt.keys.ptr()));
    py::object record_layer = record_keys.attr("copy")();
    const Py_ssize_t input_length = static_cast<Py_ssize_t>(py::len(input_layer));
    const Py_ssize_t record_length = static_cast<Py_ssize_t>(py::len(record_layer));
    if (input_length != record_length) {
        const Py_ssize_t limit = input_length < record_length ? input_length : record_length;
        input_layer = host::steal(PySequence_GetSlice(input_layer.ptr(), 0, limit));
        record_layer = host::steal(PySequence_GetSlice(record_layer.ptr(), 0, limit));
    }
    py::list output_layer;
    for (py::handle element : input_layer) output_layer.append(append_one(element));

    py::list train_input, train_output, predict_input;
    train_input.append(input_layer);
    train_output.append(output_layer);
    py::object network = state.get(attribute::kVorlan);
    py::object trained = network.attr("train")(
        py::arg("input_layer") = train_input, py::arg("output_layer") = train_output,
        py::arg("interaction") = options.interaction, py::arg("activation_function") = options.activation_function,
        py::arg("bias") = options.bias, py::arg("learning_rate") = options.learning_rate,
        py::arg("stochastic_factor") = options.stochastic_factor);
    if (!args::truth(trained)) return overlap_score(prompt, record_keys, record);

    predict_input.append(record_layer);
    py::object prediction = state.get(attribute::kVorlan).attr("predict")(py::arg("input_layer") = predict_input,
                                                                   py::arg("decimal_places") = 1);
    py::object value = last_item(prediction);
    while (PyList_Check(value.ptr())) value = last_item(value);
    py::object distance = py::float_(1.0) - value;
    py::object closeness = py::float_(1.0) - host::steal(PyNumber_Absolute(distance.ptr()));
    const double score = closeness.cast<double>();
    return score > 0.0 ? score : 0.0;
}

bool small_integers(const py::handle &values, std::vector<long long> &out) {
    if (!PyList_CheckExact(values.ptr())) return false;
    out.clear();
    for (py::handle item : values) {
        if (!PyLong_CheckExact(item.ptr())) return false;
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (overflow || value > (1LL << 20) || value < -(1LL << 20)) return false;
        out.push_back(value);
    }
    return true;
}

// 1 / (1 + Euclidean distance); 0 when the lengths differ. Small integer
// vectors are summed exactly in native integers; anything else follows the
// interpreter's arithmetic item by item.
double euclidean_similarity(const py::handle &first, const py::handle &second) {
    const size_t length = py::len(first);
    if (length != py::len(second)) return 0.0;
    std::vector<long long> a, b;
    double distance;
    // Exact in 64 bits: squares below 2^42, at most 2^20 of them.
    if (length <= (std::size_t{1} << 20) && small_integers(first, a) && small_integers(second, b)) {
        long long total = 0;
        for (size_t i = 0; i < length; ++i) total += (a[i] - b[i]) * (a[i] - b[i]);
        distance = std::sqrt(static_cast<double>(total));
    } else {
        py::object total = py::int_(0);
        py::object two = py::int_(2);
        py::iterator left = py::iter(first), right = py::iter(second);
        for (; left != py::iterator::sentinel() && right != py::iterator::sentinel(); ++left, ++right) {
            py::object difference = py::reinterpret_borrow<py::object>(*left) - py::reinterpret_borrow<py::object>(*right);
            total = total + host::steal(PyNumber_Power(difference.ptr(), two.ptr(), Py_None));
        }
        distance = host::import_from("math", "sqrt")(total).cast<double>();
    }
    return 1.0 / (1.0 + distance);
}

// The draws random.randint(1, count) of one walk, each taken on a 1.
//
// When `randint` is the random module's own, unreplaced (the bound method of
// an instance of exactly random.Random whose randint, randrange and
// _randbelow are the module's functions, _randbelow the getrandbits kind,
// and getrandbits the generator's own), a draw is what randint does for
// these arguments: 1 + r, with r the first getrandbits(count.bit_length())
// below count. It is made here with the same calls of getrandbits, so the
// generator ends in the same state, without the three Python frames of each
// randint; anything else calls randint itself.
class FileDraw {
public:
    explicit FileDraw(py::object randint) : randint_(std::move(randint)) { getrandbits_ = own_getrandbits(randint_); }

    bool taken(long long count) {
        if (!getrandbits_) return randint_(one_, py::int_(count)).equal(one_);
        int bits = 0;
        for (unsigned long long rest = static_cast<unsigned long long>(count); rest; rest >>= 1) ++bits;
        const py::int_ width(bits);
        for (;;) {
            const py::object drawn = host::steal(PyObject_CallOneArg(getrandbits_.ptr(), width.ptr()));
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(drawn.ptr(), &overflow);
            if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow || value < 0) throw py::value_error("random draw out of range");
            if (value < count) return value == 0;
        }
    }

private:
    // The generator's getrandbits when `randint` is the module's own on an
    // exact random.Random; None otherwise.
    static py::object own_getrandbits(const py::object &randint) {
        if (!PyMethod_Check(randint.ptr())) return py::object();
        const py::object generator = py::reinterpret_borrow<py::object>(PyMethod_GET_SELF(randint.ptr()));
        const py::object random_class = host::import_from("random", "Random");
        auto *type = reinterpret_cast<PyTypeObject *>(random_class.ptr());
        if (Py_TYPE(generator.ptr()) != type) return py::object();
        // The class's function of the random module, which the instance uses
        // (no attribute of its own in its place); null otherwise.
        auto own_function = [&](const char *name) -> PyObject * {
            PyObject *found = _PyType_Lookup(type, py::str(name).ptr());
            if (!found || !PyFunction_Check(found)) return nullptr;
            PyObject *module = PyFunction_GET_MODULE(found);
            if (!module || !PyUnicode_Check(module) || PyUnicode_CompareWithASCIIString(module, "random") != 0) {
                return nullptr;
            }
            const py::object bound = generator.attr(name);
            if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_FUNCTION(bound.ptr()) != found ||
                PyMethod_GET_SELF(bound.ptr()) != generator.ptr()) {
                return nullptr;
            }
            return found;
        };
        PyObject *randint_function = own_function("randint");
        if (!randint_function || PyMethod_GET_FUNCTION(randint.ptr()) != randint_function) return py::object();
        PyObject *randbelow = own_function("_randbelow");
        if (!own_function("randrange") || !randbelow ||
            _PyType_Lookup(type, py::str("_randbelow_with_getrandbits").ptr()) != randbelow) {
            return py::object();
        }
        // getrandbits: the C generator's own method, on the class and the instance.
        const py::object base = host::import_from("_random", "Random");
        PyObject *descriptor = _PyType_Lookup(type, py::str("getrandbits").ptr());
        if (!descriptor || !PyObject_TypeCheck(descriptor, &PyMethodDescr_Type) ||
            descriptor != _PyType_Lookup(reinterpret_cast<PyTypeObject *>(base.ptr()), py::str("getrandbits").ptr())) {
            return py::object();
        }
        py::object bound = generator.attr("getrandbits");
        if (!PyCFunction_Check(bound.ptr()) || PyCFunction_GET_SELF(bound.ptr()) != generator.ptr() ||
            reinterpret_cast<PyCFunctionObject *>(bound.ptr())->m_ml !=
                reinterpret_cast<PyMethodDescrObject *>(descriptor)->d_method) {
            return py::object();
        }
        return bound;
    }

    py::object randint_;
    py::object getrandbits_;
    const py::int_ one_{1};
};

// One file with the ending from the whole tree below `root` (symbolic links
// are neither entered nor counted), or None: each counted file, in the walk's
// order, draws random.randint(1, count) and is taken on a 1. Every file is
// taken with the same odds, and a seed takes the same file of a tree listed in
// the same order.
py::object random_file(const py::str &root, const py::str &extension) {
    FileDraw draw(host::import_from("random", "randint"));
    long long count = 0;
    std::optional<std::string> chosen;
    walks::each_regular_file_below(file_system_path(root), file_system_path(extension),
                                   [&](const std::string &path) {
                                       if (draw.taken(++count)) chosen = path;
                                   });
    if (!chosen) return py::none();
    return host::steal(PyUnicode_DecodeFSDefaultAndSize(chosen->data(), static_cast<Py_ssize_t>(chosen->size())));
}

// The text with white space stripped from both ends: the string itself when
// it is an exact str with none there (the common case), else text_strip's.
py::str stripped_path(const py::object &text) {
    if (PyUnicode_CheckExact(text.ptr())) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        if (length > 0 && !Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), 0)) &&
            !Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), length - 1))) {
            return py::reinterpret_borrow<py::str>(text);
        }
    }
    return args::text_strip(text);
}

py::object search(py::object self, py::object input_embeddings, py::object file_embeddings, py::object save_path,
                   py::object precision_argument) {
    const Private state(self, kClass);
    // The keys are read in place first (copied only when the search goes on):
    // an exact list or tuple is read without running any code, anything else
    // is searched as no keys at all.
    Prompt prompt;
    const bool sequence = PyList_CheckExact(input_embeddings.ptr()) || PyTuple_CheckExact(input_embeddings.ptr());
    prompt.native = !sequence || plain_integers(input_embeddings, prompt.native_keys);
    const bool no_vector = !(PyList_CheckExact(file_embeddings.ptr()) || PyTuple_CheckExact(file_embeddings.ptr())) ||
                           PySequence_Fast_GET_SIZE(file_embeddings.ptr()) == 0;
    py::str path = stripped_path(save_path);
    const double precision =
        is_int_or_float(precision_argument) ? answering::clamped_precision(precision_argument) : 0.8;

    // Plain keys searched before in this answering call: nothing to find at a
    // precision above the best score seen in the same file, nor without a
    // sample file in the same directory (unless the precision is 0, which
    // draws a file at random). Outcomes are kept only for plain scoring.
    std::string place;
    bool nothing_to_find = false;
    if (prompt.native && no_vector) {
        place = place_of(path);
        if (const SearchOutcome *known = place.empty() ? nullptr : known_outcome(place, prompt.native_keys)) {
            nothing_to_find = known->file_found ? known->best_score < precision &&
                                                      try_identity(known->file) == known->file_identity
                                                : precision != 0.0;
        }
    }
    py::list vector;
    auto copy_arguments = [&] {
        prompt.keys = answering::list_copy(input_embeddings);
        vector = answering::list_copy(file_embeddings);
        prompt.native = plain_integers(prompt.keys, prompt.native_keys);
    };
    if (!nothing_to_find) copy_arguments();
    const bool plain_scoring = state.get(attribute::kAddHiddenLayer, py::none()).ptr() == Py_False;
    if (plain_scoring && nothing_to_find) return py::list();
    if (!plain_scoring) place.clear();
    if (nothing_to_find) copy_arguments();

    py::object target = py::int_(0);
    long long native_sum = 0;
    bool native_target = prompt.native && !prompt.native_keys.empty();
    for (long long key : prompt.native_keys) {
        // Sums below 2^53 divide in doubles exactly as the interpreter divides
        // integers (correctly rounded); round() then rounds half to even.
        if (!native_target || __builtin_add_overflow(native_sum, key, &native_sum) ||
            native_sum > (1LL << 53) || native_sum < -(1LL << 53)) {
            native_target = false;
            break;
        }
    }
    if (native_target) {
        const double mean = static_cast<double>(native_sum) / static_cast<double>(prompt.native_keys.size());
        target = py::int_(static_cast<long long>(std::nearbyint(mean)));
    } else if (py::len(prompt.keys) > 0) {
        py::object total = host::import_from("builtins", "sum")(prompt.keys);
        target = host::import_from("builtins", "round")(host::divide(total, py::int_(py::len(prompt.keys))));
    }
    const bool with_vector = py::len(vector) > 0;
    py::str extension(with_vector ? ".tensorfile" : ".tensor");
    py::object join = host::import_from("os.path", "join");
    py::object isfile = host::import_from("os.path", "isfile");

    py::object found = py::none();
    for (int offset : {0, 1, -1}) {
        py::object candidate = target + py::int_(offset);
        py::object candidate_path = join(path, args::text(candidate) + extension);
        if (args::truth(isfile(candidate_path))) {
            found = candidate_path;
            break;
        }
    }
    const bool drawn = found.is_none();
    if (drawn) {
        if (precision != 0.0) {
            if (!place.empty()) remember_outcome(place, prompt.native_keys, {false, -1.0, {}, {}});
            return py::list();
        }
        // No sample file of the kind anywhere below the directory: nothing to find.
        found = random_file(path, extension);
        if (found.is_none()) return py::list();
    }

    if (prompt.native) prompt.sorted = scoring::prompt_keys(prompt.native_keys);
    const bool hidden = args::truth(state.get(attribute::kAddHiddenLayer));

    std::string found_identity;
    std::shared_ptr<SampleFile> file = read_sample_file(found, with_vector, &found_identity);
    double best = -1.0;
    py::object best_result = py::list();

    if (!with_vector && !hidden && prompt.native && !file->error) {
        // The winner at any precision is the first record of the highest score,
        // when that score reaches the precision; it is found once per file.
        auto known = file->best_overlap.find(prompt.native_keys);
        if (known == file->best_overlap.end()) {
            Best first_best{-1.0, -1};
            for (size_t i = 0; i < file->records.size(); ++i) {
                const SampleRecord &record = file->records[i];
                const double score = overlap_score(prompt, record.keys, &record);
                if (score > first_best.score) first_best = {score, static_cast<long>(i)};
            }
            known = file->best_overlap.emplace(prompt.native_keys, first_best).first;
        }
        if (!drawn && !place.empty() && !found_identity.empty()) {
            remember_outcome(place, prompt.native_keys,
                             {true, known->second.score, file_system_path(found), found_identity});
        }
        if (known->second.index >= 0 && known->second.score >= precision) {
            best_result = decoded(file->records[static_cast<size_t>(known->second.index)]).outputs;
        }
    } else {
        const double vector_threshold = std::fabs(precision - 0.05);
        for (const SampleRecord &stored : file->records) {
            const SampleRecord &record = decoded(stored);
            if (with_vector && euclidean_similarity(vector, record.vector) < vector_threshold) continue;
            const double score = hidden ? network_score(state, prompt, record.keys, &record)
                                        : overlap_score(prompt, record.keys, &record);
            if (score >= precision && score > best) {
                best = score;
                best_result = record.outputs;
            }
        }
        if (file->error) throw py::error_already_set(*file->error);
    }

    if (PyList_Check(best_result.ptr()) && PyList_GET_SIZE(best_result.ptr()) > 0 &&
        PyList_Check(PyList_GET_ITEM(best_result.ptr(), 0))) {
        best_result = host::import_from("random", "choice")(best_result);
    }
    // Decoded records may serve later searches of the same answer: hand out a copy.
    if (PyList_Check(best_result.ptr())) return host::steal(PySequence_List(best_result.ptr()));
    return best_result;
}

}  // namespace

py::object get_similarity(py::object self, py::object input_embeddings, py::object file_embeddings,
                          py::object save_path, py::object precision) {
    return guarded(
        self, method::kGetSimilarity,
        [&] { return search(self, input_embeddings, file_embeddings, save_path, precision); },
        [] { return py::object(py::list()); });
}

}  // namespace vorlan::tensors
