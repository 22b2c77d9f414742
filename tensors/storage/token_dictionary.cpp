// The token dictionary: two single-file LMDB databases in one directory,
// k.index (decimal token key -> token, plus "__last_key__") and v.index
// (SHA-256 of the token -> decimal key). Keys are given in first-seen order
// and never twice; a token keeps the key its v.index entry names.
//
// The v.index pairs of a call are committed only after its k.index pairs
// were: a key that v.index hands out always has its word in k.index. A call
// that has nothing new to store reads the two databases and writes nothing.
#include "common/args.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/storage/sha256_core.hpp"
#include "tensors/storage/shared_environments.hpp"
#include "tensors/storage/storage_support.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlan::tensors {
namespace {

constexpr long long kDictionaryMapSize = 1099511627776LL;  // 1 TiB

struct Pair {
    py::bytes key;     // decimal token key
    py::bytes token;   // UTF-8
    py::bytes digest;  // 32 raw bytes
};

// The UTF-8 bytes of a token that is true in the host's truth test, strictly
// as str.encode("utf-8") gives them; a true token that is not text fails as
// its encode would.
std::string_view token_bytes(py::handle token, py::object &keep) {
    if (!PyUnicode_Check(token.ptr())) {
        keep = py::reinterpret_borrow<py::object>(token).attr("encode")("utf-8");
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(keep.ptr(), &data, &size) != 0) throw py::error_already_set();
        return {data, static_cast<size_t>(size)};
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(token.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<size_t>(size)};
}

py::bytes as_bytes(std::string_view text) { return py::bytes(text.data(), text.size()); }

py::object database_path(const py::object &directory, const char *name) {
    return host::import_from("os.path", "join")(directory, name);
}

// body(environment) with the database `name` of the dictionary in `directory`
// open for reading, shared with the process's other readers of the file.
// `quietly`: an ordinary error of the close is dropped after success too.
template <class Body>
auto reading_database(const py::object &directory, const char *name, bool quietly, Body &&body) {
    return environments::reading(database_path(directory, name), std::forward<Body>(body), quietly);
}

// body(environment) with the database `name` open for writing (made when
// missing), the process's only handle of the file meanwhile.
template <class Body>
void writing_database(const py::object &directory, const char *name, Body &&body) {
    const py::object path = database_path(directory, name);
    environments::writing(
        path,
        [&] {
            return host::import_from("lmdb", "open")(path, py::arg("map_size") = kDictionaryMapSize,
                                                     py::arg("subdir") = false, py::arg("lock") = true);
        },
        std::forward<Body>(body));
}

// One writer: a single write transaction that puts every pair of the call,
// keyed by the decimal key (k.index) or by the digest (v.index).
void write_pairs(const py::object &environment, const std::vector<Pair> &pairs, bool key_side) {
    in_write_transaction(environment, [&](const py::object &transaction) {
        py::object put = transaction.attr("put");
        for (const Pair &pair : pairs) {
            if (key_side) {
                put(pair.key, pair.token);
            } else {
                put(pair.digest, pair.key);
            }
        }
    });
}

// The key writer, then the value writer once the key writer has committed:
// a failed key writer leaves v.index untouched, so the tokens of the call get
// fresh keys at their next store. The two commits cannot overlap, so the
// writers run on the calling thread.
void run_writers(const py::object &keys, const py::object &values, const std::vector<Pair> &pairs) {
    write_pairs(keys, pairs, true);
    write_pairs(values, pairs, false);
}

py::object directory_text(py::handle save_path) { return host::import_from("os", "fspath")(save_path); }

// body(get, result) inside one read transaction of the database `name` under
// `save_path`; the database is closed however the body ends.
template <class Body>
py::list read_each(py::handle save_path, const char *name, Body &&body) {
    return reading_database(directory_text(save_path), name, false, [&](const py::object &environment) {
        return in_read_transaction(environment, [&](const py::object &get) {
            py::list result;
            body(get, result);
            return result;
        });
    });
}


// Whether a call with these tokens would store nothing: both databases
// exist, "__last_key__" is there and every token already has its key. Read
// without locking, as the lookups read; a bad token or "__last_key__" fails
// here exactly as it would fail the writer.
bool nothing_to_store(const py::object &directory, const py::object &tokens) {
    py::object join = host::import_from("os.path", "join");
    py::object is_file = host::import_from("os.path", "isfile");
    if (!args::truth(is_file(join(directory, "k.index"))) || !args::truth(is_file(join(directory, "v.index")))) {
        return false;
    }
    // v.index first: a call with a new token needs no look at k.index here,
    // the writer reads "__last_key__" itself. One database is held at a time.
    const bool known = reading_database(directory, "v.index", true, [&](const py::object &values) {
        return in_read_transaction(values, [&](const py::object &get) {
            for (py::handle item : py::iter(tokens)) {
                py::object token = py::reinterpret_borrow<py::object>(item);
                if (!args::truth(token)) continue;
                py::object keep;
                if (get(as_bytes(storage::sha256(token_bytes(token, keep)))).is_none()) return false;
            }
            return true;
        });
    });
    if (!known) return false;
    return reading_database(directory, "k.index", true, [&](const py::object &keys) {
        py::object stored =
            in_read_transaction(keys, [](const py::object &get) { return get(py::bytes("__last_key__")); });
        if (stored.is_none()) return false;
        decimal_value(stored);
        return true;
    });
}

}  // namespace

py::object save_key_value(py::object self, py::object tokens, py::object save_path) {
    return guarded(
        self, method::kSaveKeyValue,
        [&]() -> py::object {
            const py::object directory = directory_text(save_path);
            make_private_directories(directory);
            // A list of tokens is read twice; any other iterable only once.
            py::object listed = host::import_from("builtins", "list")(tokens);
            if (nothing_to_store(directory, listed)) return py::bool_(true);
            writing_database(directory, "k.index", [&](const py::object &keys) {
                writing_database(directory, "v.index", [&](const py::object &values) {
                    std::vector<Pair> pairs;  // the tokens without a key, with their new keys
                    in_write_transaction(keys, [&](const py::object &transaction) {
                        const py::bytes last_key_name("__last_key__");
                        py::object stored = transaction.attr("get")(last_key_name);
                        long long next_key = 1;
                        if (!stored.is_none()) next_key = decimal_value(stored).cast<long long>() + 1;
                        const long long first_key = next_key;
                        pairs = in_read_transaction(values, [&](const py::object &get) {
                            std::vector<Pair> fresh;
                            for (py::handle item : listed) {
                                py::object token = py::reinterpret_borrow<py::object>(item);
                                if (!args::truth(token)) continue;
                                py::object keep;
                                const std::string_view text = token_bytes(token, keep);
                                py::bytes digest_bytes = as_bytes(storage::sha256(text));
                                if (!get(digest_bytes).is_none()) continue;
                                fresh.push_back({as_bytes(std::to_string(next_key)), as_bytes(text), digest_bytes});
                                ++next_key;
                            }
                            return fresh;
                        });
                        // "__last_key__" is rewritten only when it changes (a commit
                        // without puts writes nothing); a new dictionary gets "0".
                        if (stored.is_none() || next_key != first_key) {
                            transaction.attr("put")(last_key_name, as_bytes(std::to_string(next_key - 1)));
                        }
                    });
                    if (!pairs.empty()) run_writers(keys, values, pairs);
                });
            });
            py::object join = host::import_from("os.path", "join");
            py::object exists = host::import_from("os.path", "exists");
            return py::bool_(args::truth(exists(join(directory, "k.index"))) &&
                             args::truth(exists(join(directory, "v.index"))));
        },
        [] { return py::bool_(false); });
}

py::object value_to_key(py::object self, py::object tokens, py::object save_path) {
    return guarded(
        self, method::kValueToKey,
        [&]() -> py::object {
            return read_each(save_path, "v.index", [&](const py::object &get, py::list &result) {
                for (py::handle item : py::iter(tokens)) {
                    py::object token = py::reinterpret_borrow<py::object>(item);
                    if (!args::truth(token)) continue;
                    py::object keep;
                    py::object stored = get(as_bytes(storage::sha256(token_bytes(token, keep))));
                    result.append(stored.is_none() ? py::int_(0) : decimal_value(stored));
                }
            });
        },
        [] { return py::list(); });
}

py::object key_to_value(py::object self, py::object keys, py::object save_path) {
    return guarded(
        self, method::kKeyToValue,
        [&]() -> py::object {
            return read_each(save_path, "k.index", [&](const py::object &get, py::list &result) {
                const py::int_ zero(0);
                for (py::handle item : py::iter(keys)) {
                    py::object key = py::reinterpret_borrow<py::object>(item);
                    if (key.equal(zero)) {
                        result.append(py::str(""));
                        continue;
                    }
                    py::object text = args::text(key);
                    py::object stored = get(text.attr("encode")("utf-8"));
                    result.append(stored.is_none() ? py::str("") : stored.attr("decode")("utf-8"));
                }
            });
        },
        [] { return py::list(); });
}

}  // namespace vorlan::tensors
