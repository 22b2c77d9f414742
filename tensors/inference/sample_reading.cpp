#include "tensors/inference/sample_reading.hpp"

#include "common/closing.hpp"
#include "tensors/storage/storage_support.hpp"

#include <marshal.h>

#include <string>
#include <tuple>
#include <utility>

namespace vorlan::tensors {
namespace {

struct Kept {
    py::object signature;  // (st_dev, st_ino, st_size, st_mtime_ns, with_vector)
    std::shared_ptr<SampleFile> file;
};

struct Scopes {
    int depth = 0;
    std::map<std::string, Kept> files;
    std::map<std::string, SearchOutcome> outcomes;
};

Scopes &scopes() {
    static Scopes state;
    return state;
}

// Plain integer keys as native numbers; anything else (bools, floats, huge
// integers, other objects) keeps the record on the interpreter's own rules.
bool native_keys(const py::handle &keys, std::vector<long long> &out) {
    if (!PyList_CheckExact(keys.ptr()) && !PyTuple_CheckExact(keys.ptr())) return false;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(keys.ptr());
    PyObject **items = PySequence_Fast_ITEMS(keys.ptr());
    out.clear();
    out.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!PyLong_CheckExact(items[i])) return false;
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(items[i], &overflow);
        if (overflow) return false;
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(value);
    }
    return true;
}

// `a, b = value` / `a, b, c = value` with the interpreter's messages.
std::vector<py::object> unpack(const py::handle &value, size_t expected) {
    std::vector<py::object> items;
    py::iterator it = py::iter(value);
    for (; it != py::iterator::sentinel(); ++it) {
        if (items.size() == expected) {
            throw py::value_error("too many values to unpack (expected " + std::to_string(expected) + ")");
        }
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (items.size() < expected) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                              std::to_string(items.size()) + ")");
    }
    return items;
}

// The number of objects a decoded value holds when each part it shares is
// counted at every place it appears, as printing, hashing or comparing the
// value walks it; a part that holds itself counts once where it recurs.
// Stops counting at `limit`.
class Expansion {
public:
    explicit Expansion(unsigned long long limit) : limit_(limit) {}

    unsigned long long size(PyObject *object) {
        const bool sequence = PyList_CheckExact(object) || PyTuple_CheckExact(object);
        const bool mapping = PyDict_CheckExact(object);
        const bool set = PyAnySet_CheckExact(object);
        if (!sequence && !mapping && !set) return 1;
        auto found = sizes_.find(object);
        if (found != sizes_.end()) return found->second;
        sizes_[object] = 1;  // while its parts are counted
        unsigned long long total = 1;
        auto add = [&](PyObject *part) {
            const unsigned long long more = size(part);
            total = (more >= limit_ || total >= limit_ - more) ? limit_ : total + more;
        };
        if (sequence) {
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(object);
            PyObject **items = PySequence_Fast_ITEMS(object);
            for (Py_ssize_t i = 0; i < count && total < limit_; ++i) add(items[i]);
        } else if (mapping) {
            Py_ssize_t position = 0;
            PyObject *key = nullptr;
            PyObject *value = nullptr;
            while (total < limit_ && PyDict_Next(object, &position, &key, &value)) {
                add(key);
                add(value);
            }
        } else {
            py::iterator members = py::iter(object);
            for (; members != py::iterator::sentinel() && total < limit_; ++members) add((*members).ptr());
        }
        sizes_[object] = total;
        return total;
    }

private:
    unsigned long long limit_;
    std::map<PyObject *, unsigned long long> sizes_;
};

SampleRecord decode(const char *data, Py_ssize_t size, bool with_vector) {
    PyObject *loaded = PyMarshal_ReadObjectFromString(data, size);
    if (!loaded) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(loaded);
    // Shared parts let a few bytes stand for a value too large to ever walk.
    const unsigned long long limit = 1000000ULL + 64ULL * static_cast<unsigned long long>(size);
    if (Expansion(limit).size(value.ptr()) >= limit) {
        throw py::value_error("sample record too large once its shared parts are counted where they appear");
    }
    std::vector<py::object> items = unpack(value, with_vector ? 3 : 2);
    SampleRecord record;
    size_t at = 0;
    if (with_vector) record.vector = items[at++];
    record.keys = items[at++];
    record.outputs = items[at++];
    record.native = native_keys(record.keys, record.native_keys);
    return record;
}

std::shared_ptr<SampleFile> decode_file(const py::object &path, bool with_vector) {
    auto file = std::make_shared<SampleFile>();
    py::object open = module_member("lmdb", "open");
    py::object environment = open(path, py::arg("readonly") = true, py::arg("lock") = false,
                                  py::arg("subdir") = false);
    releasing(environment, "close", [&] {
        py::object transaction = environment.attr("begin")();
        transaction.attr("__enter__")();
        try {
            py::object values = transaction.attr("cursor")().attr("iternext")(py::arg("keys") = false,
                                                                              py::arg("values") = true);
            for (py::handle raw : values) {
                char *data = nullptr;
                Py_ssize_t size = 0;
                if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) throw py::error_already_set();
                try {
                    file->records.push_back(decode(data, size, with_vector));
                } catch (py::error_already_set &error) {
                    file->error = std::move(error);
                    break;
                } catch (py::builtin_exception &error) {
                    error.set_error();
                    file->error.emplace();
                    break;
                }
            }
        } catch (...) {
            py::none nothing;
            transaction.attr("__exit__")(nothing, nothing, nothing);
            throw;
        }
        py::none nothing;
        transaction.attr("__exit__")(nothing, nothing, nothing);
    });
    return file;
}

}  // namespace

ReadingScope::ReadingScope() {
    Scopes &state = scopes();
    ++state.depth;
}

ReadingScope::~ReadingScope() {
    Scopes &state = scopes();
    if (--state.depth == 0) {
        state.files.clear();
        state.outcomes.clear();
    }
}

std::optional<SearchOutcome> known_outcome(const std::string &key) {
    Scopes &state = scopes();
    if (state.depth == 0) return std::nullopt;
    auto found = state.outcomes.find(key);
    if (found == state.outcomes.end()) return std::nullopt;
    return found->second;
}

void remember_outcome(const std::string &key, SearchOutcome outcome) {
    Scopes &state = scopes();
    if (state.depth > 0) state.outcomes[key] = outcome;
}

std::shared_ptr<SampleFile> read_sample_file(const py::object &path, bool with_vector) {
    Scopes &state = scopes();
    if (state.depth == 0 || !py::isinstance<py::str>(path)) return decode_file(path, with_vector);
    py::object stat = module_member("os", "stat")(path);
    py::object signature = py::make_tuple(stat.attr("st_dev"), stat.attr("st_ino"), stat.attr("st_size"),
                                          stat.attr("st_mtime_ns"), py::bool_(with_vector));
    const std::string key = py::cast<std::string>(path);
    auto found = state.files.find(key);
    if (found != state.files.end() && found->second.signature.equal(signature)) return found->second.file;
    std::shared_ptr<SampleFile> file = decode_file(path, with_vector);
    state.files[key] = Kept{signature, file};
    return file;
}

}  // namespace vorlan::tensors
