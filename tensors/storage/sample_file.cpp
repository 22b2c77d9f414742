// Sample files: single-file LMDB databases named by the rounded mean of a
// prompt's keys, "<n>.tensor" for plain samples and "<n>.tensorfile" for
// samples with an embedding vector. One record per distinct input gathers
// every distinct answer trained for it, in training order.
//
// A record's key is the SHA-256 of the version-2 marshal bytes of its input
// (and vector), which depend only on the values: equal key lists give one
// record however their number objects are shared. A file whose map is full
// grows and the sample is stored again.
#include "common/args.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/storage/marshal_key_core.hpp"
#include "tensors/storage/sample_record_check.hpp"
#include "tensors/storage/sha256_core.hpp"
#include "tensors/storage/shared_environments.hpp"
#include "tensors/storage/storage_support.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::tensors {
namespace {

constexpr long long kSampleMapSize = 1073741824LL;        // 1 GiB
constexpr long long kLargestSampleMap = 1099511627776LL;  // growth stops at 1 TiB

// The numbers of a list or tuple whose items are all exact ints (within 64
// bits) or exact floats; nothing for anything else.
std::optional<std::vector<storage::KeyNumber>> plain_numbers(py::handle sequence) {
    if (!PyList_CheckExact(sequence.ptr()) && !PyTuple_CheckExact(sequence.ptr())) return std::nullopt;
    py::object items = host::steal(PySequence_Fast(sequence.ptr(), "a sequence"));
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<storage::KeyNumber> numbers;
    numbers.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        if (PyFloat_CheckExact(item)) {
            numbers.push_back({true, 0, PyFloat_AS_DOUBLE(item)});
        } else if (PyLong_CheckExact(item)) {
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow || (value == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return std::nullopt;
            }
            numbers.push_back({false, value, 0.0});
        } else {
            return std::nullopt;
        }
    }
    return numbers;
}

// marshal.dumps(value, 2) for the plain input key list as a tuple.
std::string plain_key_bytes(py::handle input) {
    if (auto numbers = plain_numbers(input)) {
        std::string out;
        storage::append_numbers(out, '(', *numbers);
        return out;
    }
    py::object tuple = host::import_from("builtins", "tuple");
    py::object as_tuple = PyTuple_Check(input.ptr()) ? py::reinterpret_borrow<py::object>(input) : tuple(input);
    return host::import_from("marshal", "dumps")(as_tuple, 2).cast<std::string>();
}

// marshal.dumps((vector, input), 2), both unchanged.
std::string vector_key_bytes(py::handle vector, py::handle input) {
    auto vector_numbers = plain_numbers(vector);
    auto input_numbers = plain_numbers(input);
    if (vector_numbers && input_numbers) {
        std::string out;
        storage::append_sequence_header(out, '(', 2);
        storage::append_numbers(out, PyTuple_CheckExact(vector.ptr()) ? '(' : '[', *vector_numbers);
        storage::append_numbers(out, PyTuple_CheckExact(input.ptr()) ? '(' : '[', *input_numbers);
        return out;
    }
    return host::import_from("marshal", "dumps")(py::make_tuple(vector, input), 2).cast<std::string>();
}

}  // namespace

// The sample file number of a key list: round(sum / len), ties to even, "0"
// for an empty list.
py::str sample_file_number(py::handle input) {
    if (auto numbers = plain_numbers(input)) {
        if (numbers->empty()) return py::str("0");
        long long sum = 0;
        bool exact = true;
        for (const storage::KeyNumber &number : *numbers) {
            if (number.is_float || __builtin_add_overflow(sum, number.integer, &sum)) {
                exact = false;
                break;
            }
        }
        // Below 2**53 the quotient of two doubles is the host's correctly
        // rounded int / int, and nearbyint rounds ties to even.
        if (exact && std::llabs(sum) < (1LL << 53)) {
            const double mean = static_cast<double>(sum) / static_cast<double>(numbers->size());
            return py::str(std::to_string(static_cast<long long>(std::nearbyint(mean))));
        }
    }
    if (py::len(input) == 0) return py::str("0");
    py::object total = host::import_from("builtins", "sum")(input);
    return args::text(host::import_from("builtins", "round")(total / py::int_(py::len(input))));
}

namespace {

py::tuple unpack(const py::object &stored, size_t expected) {
    py::tuple items = host::import_from("builtins", "tuple")(stored);
    if (items.size() != expected) {
        const std::string count = std::to_string(expected);
        throw py::value_error(items.size() > expected
                                  ? "too many values to unpack (expected " + count + ")"
                                  : "not enough values to unpack (expected " + count + ", got " +
                                        std::to_string(items.size()) + ")");
    }
    return items;
}

// The stored output part as a list of alternatives.
py::list alternatives_of(const py::object &part) {
    if (PyList_Check(part.ptr())) {
        py::list list = py::reinterpret_borrow<py::list>(part);
        if (list.empty() || PyList_Check(py::object(list[0]).ptr())) return list;
    }
    py::list wrapped;
    wrapped.append(part);
    return wrapped;
}

bool already_known(const py::list &alternatives, const py::object &answer) {
    py::object list = host::import_from("builtins", "list");
    const bool sequence = PyList_Check(answer.ptr()) || PyTuple_Check(answer.ptr());
    py::object compared = sequence ? list(answer) : answer;
    for (py::handle alternative : alternatives) {
        py::object other = py::reinterpret_borrow<py::object>(alternative);
        if (sequence && (PyList_Check(other.ptr()) || PyTuple_Check(other.ptr()))) other = list(other);
        if (other.equal(compared)) return true;
    }
    return false;
}

}  // namespace

py::object save_tensor(py::object self, py::object embeddings_vectors, py::object save_path) {
    return guarded(
        self, method::kSaveTensor,
        [&]() -> py::object {
            py::list items;
            if (PyList_CheckExact(embeddings_vectors.ptr()) || PyTuple_CheckExact(embeddings_vectors.ptr())) {
                items = host::steal<py::list>(PySequence_List(embeddings_vectors.ptr()));
            }
            const py::str directory = args::text_strip(save_path);
            const bool plain = items.size() == 2;
            if (!plain && items.size() < 3) throw py::index_error("list index out of range");

            py::object vector = plain ? py::none() : py::object(items[0]);
            py::object input = items[plain ? 0 : 1];
            py::object output = items[plain ? 1 : 2];
            const py::str name = py::str(sample_file_number(input)) + py::str(plain ? ".tensor" : ".tensorfile");
            py::object path = host::import_from("os.path", "join")(directory, name);

            const std::string key_text =
                storage::sha256(plain ? plain_key_bytes(input) : vector_key_bytes(vector, input));
            const py::bytes key(key_text.data(), key_text.size());
            py::object dumps = host::import_from("marshal", "dumps");
            py::object loads = host::import_from("marshal", "loads");
            py::object map_full = host::import_from("lmdb", "MapFullError");

            auto open = [&] {
                return host::import_from("lmdb", "open")(path, py::arg("map_size") = kSampleMapSize,
                                                         py::arg("subdir") = false, py::arg("lock") = true);
            };
            environments::writing(path, open, [&](const py::object &environment) {
                for (;;) {
                    try {
                        in_write_transaction(environment, [&](const py::object &transaction) {
                            py::object stored = transaction.attr("get")(key);
                            if (stored.is_none()) {
                                py::tuple record = plain ? py::tuple(py::make_tuple(input, output))
                                                         : py::tuple(py::make_tuple(vector, input, output));
                                transaction.attr("put")(key, dumps(record));
                                return;
                            }
                            check_sample_record(stored);
                            py::tuple known = unpack(loads(stored), plain ? 2 : 3);
                            py::list alternatives = alternatives_of(known[plain ? 1 : 2]);
                            if (already_known(alternatives, output)) return;
                            alternatives.append(output);
                            py::tuple record = plain ? py::tuple(py::make_tuple(known[0], alternatives))
                                                     : py::tuple(py::make_tuple(known[0], known[1], alternatives));
                            transaction.attr("put")(key, dumps(record));
                        });
                        return;
                    } catch (py::error_already_set &error) {
                        if (!error.matches(map_full)) throw;
                        const long long size = environment.attr("info")()["map_size"].cast<long long>();
                        if (size >= kLargestSampleMap) throw;
                        environment.attr("set_mapsize")(std::min(size * 2, kLargestSampleMap));
                    }
                }
            });
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::tensors
