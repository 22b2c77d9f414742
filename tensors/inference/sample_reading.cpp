#include "tensors/inference/sample_reading.hpp"

#include "common/host_operators.hpp"
#include "tensors/storage/sample_record_check.hpp"
#include "tensors/storage/shared_environments.hpp"

#include <marshal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace vorlan::tensors {
namespace {

struct Kept {
    std::string identity;  // identity_key of the file when it was decoded
    bool with_vector;
    std::shared_ptr<SampleFile> file;
};

// A key list hashed as its numbers are (FNV-1a over each one's bits).
struct KeysHash {
    size_t operator()(const std::vector<long long> &keys) const noexcept {
        uint64_t hash = 1469598103934665603ULL;
        for (long long key : keys) {
            hash ^= static_cast<uint64_t>(key);
            hash *= 1099511628211ULL;
        }
        return static_cast<size_t>(hash ^ (hash >> 29));
    }
};

}  // namespace

struct CallMemory {
    std::map<std::string, Kept> files;
    // The outcomes of each place (directory and identity), by key list.
    std::unordered_map<std::string, std::unordered_map<std::vector<long long>, SearchOutcome, KeysHash>> outcomes;
    std::map<std::string, py::object> kept;
    // The identities taken in the running try, by path.
    std::unordered_map<std::string, std::string> try_identities;
    // The directory whose place the running try made last, and that place.
    py::object try_directory;
    std::string try_place;
    bool in_try = false;
};

namespace {

// The scope of the answering call running on this thread. Every search runs
// inside the call that asked for it, on the call's own thread, while the call
// holds the interpreter; a call's scope never outlives it.
thread_local CallMemory *running = nullptr;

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

SampleRecord decode(const char *data, Py_ssize_t size, bool with_vector) {
    // Marshal reads only records the check passes: lists and tuples holding
    // no part of themselves, within their bytes and their expansion bound.
    check_sample_record(data, size);
    py::object value = host::steal(PyMarshal_ReadObjectFromString(data, size));
    const size_t expected = with_vector ? 3 : 2;
    std::vector<py::object> items;
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == static_cast<Py_ssize_t>(expected)) {
        for (size_t i = 0; i < expected; ++i) {
            items.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i))));
        }
    } else {
        items = unpack(value, expected);
    }
    SampleRecord record;
    size_t at = 0;
    if (with_vector) record.vector = items[at++];
    record.keys = items[at++];
    record.outputs = items[at++];
    record.native = native_keys(record.keys, record.native_keys);
    return record;
}

// The keys of a plain text-sample record read straight from its marshal
// bytes: a tuple of two items, the first a list or tuple of integers, the
// second a list or tuple of integers or of lists or tuples of integers, each
// integer written whole (TYPE_INT) or as a reference back to one. Anything
// else (other types, a reference to a list or tuple, sizes that do not fit
// the data) gives false, and the record is decoded whole instead. What is
// read here is exactly what marshal reads from the same bytes, and a record
// read here passes the record check that decoding it later makes.
class PlainRecord {
public:
    struct Reference {
        bool integer;
        long long value;
    };

    // `references`: room for the reference table, emptied here (one table
    // serves the records of a file one after another).
    PlainRecord(const char *data, Py_ssize_t size, std::vector<Reference> &references)
        : data_(reinterpret_cast<const unsigned char *>(data)), size_(static_cast<size_t>(size)),
          references_(references) {
        references_.clear();
    }

    bool read(std::vector<long long> &keys) {
        size_t count = 0;
        if (!container(count) || count != 2) return false;
        size_t key_count = 0;
        if (!container(key_count)) return false;
        keys.clear();
        keys.reserve(key_count);
        for (size_t i = 0; i < key_count; ++i) {
            long long value = 0;
            if (!integer(value)) return false;
            keys.push_back(value);
        }
        size_t output_count = 0;
        if (!container(output_count)) return false;
        for (size_t i = 0; i < output_count; ++i) {
            long long value = 0;
            if (peek_container()) {
                size_t inner = 0;
                if (!container(inner)) return false;
                for (size_t j = 0; j < inner; ++j) {
                    if (!integer(value)) return false;
                }
            } else if (!integer(value)) {
                return false;
            }
        }
        return true;
    }

private:
    static constexpr unsigned char kRef = 0x80;

    bool byte(unsigned char &out) {
        if (at_ >= size_) return false;
        out = data_[at_++];
        return true;
    }

    bool int32(long &out) {
        if (size_ - at_ < 4 || at_ > size_) return false;
        const uint32_t value = static_cast<uint32_t>(data_[at_]) | (static_cast<uint32_t>(data_[at_ + 1]) << 8) |
                               (static_cast<uint32_t>(data_[at_ + 2]) << 16) |
                               (static_cast<uint32_t>(data_[at_ + 3]) << 24);
        at_ += 4;
        out = static_cast<long>(static_cast<int32_t>(value));
        return true;
    }

    bool peek_container() const {
        if (at_ >= size_) return false;
        const unsigned char code = data_[at_] & ~kRef;
        return code == '(' || code == ')' || code == '[';
    }

    // A list or tuple header: its item count, each item still to read. A
    // container marked for reference takes its place in the reference table,
    // where no plain record may refer to it.
    bool container(size_t &count) {
        unsigned char type = 0;
        if (!byte(type)) return false;
        const unsigned char code = type & ~kRef;
        long n = 0;
        if (code == ')') {
            unsigned char small = 0;
            if (!byte(small)) return false;
            n = small;
        } else if (code == '(' || code == '[') {
            if (!int32(n)) return false;
        } else {
            return false;
        }
        // Every item takes at least one byte: a count beyond the data is
        // refused here, and by the record check before marshal sees it.
        if (n < 0 || static_cast<size_t>(n) > size_ - at_) return false;
        if (type & kRef) references_.push_back({false, 0});
        count = static_cast<size_t>(n);
        return true;
    }

    bool integer(long long &value) {
        unsigned char type = 0;
        if (!byte(type)) return false;
        const unsigned char code = type & ~kRef;
        if (code == 'i') {
            long number = 0;
            if (!int32(number)) return false;
            value = number;
            if (type & kRef) references_.push_back({true, value});
            return true;
        }
        if (code == 'r' && !(type & kRef)) {
            long index = 0;
            if (!int32(index)) return false;
            if (index < 0 || static_cast<size_t>(index) >= references_.size()) return false;
            const Reference &reference = references_[static_cast<size_t>(index)];
            if (!reference.integer) return false;
            value = reference.value;
            return true;
        }
        return false;
    }

    const unsigned char *data_;
    size_t size_;
    size_t at_ = 0;
    std::vector<Reference> &references_;
};

// `identity`: the file's identity_key as just taken, or empty.
std::shared_ptr<SampleFile> decode_file(const py::object &path, bool with_vector,
                                        const std::string &identity = std::string()) {
    auto file = std::make_shared<SampleFile>();
    std::vector<PlainRecord::Reference> references;
    // "device:inode" of the identity_key, for the table of environments.
    const std::size_t device_end = identity.find(':');
    const std::size_t inode_end = device_end == std::string::npos ? device_end : identity.find(':', device_end + 1);
    const std::string file_identity = inode_end == std::string::npos ? std::string() : identity.substr(0, inode_end);
    environments::reading(path, [&](const py::object &environment) {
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
                    if (!with_vector) {
                        SampleRecord record;
                        if (PlainRecord(data, size, references).read(record.native_keys)) {
                            record.native = true;
                            record.pending = true;
                            record.raw = py::reinterpret_borrow<py::bytes>(raw);
                            file->records.push_back(std::move(record));
                            continue;
                        }
                    }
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
    }, false, file_identity);
    return file;
}

}  // namespace

ReadingScope::ReadingScope(Opening opening) : previous_(running) {
    if (opening == Opening::join && running) return;
    memory_ = std::make_shared<CallMemory>();
    running = memory_.get();
}

ReadingScope::~ReadingScope() {
    if (memory_) running = previous_;
}

namespace {
void forget_try(CallMemory &memory) {
    memory.try_identities.clear();
    memory.try_directory = py::object();
    memory.try_place.clear();
}
}  // namespace

void forget_outcomes() {
    if (!running) return;
    running->outcomes.clear();
    forget_try(*running);
}

TryScope::TryScope() : previous_(running && running->in_try) {
    if (!running) return;
    forget_try(*running);
    running->in_try = true;
}

TryScope::~TryScope() {
    if (!running) return;
    forget_try(*running);
    running->in_try = previous_;
}

std::string try_identity(const std::string &path) {
    if (!running || !running->in_try) return identity_key(path);
    auto found = running->try_identities.find(path);
    if (found != running->try_identities.end()) return found->second;
    std::string identity = identity_key(path);
    running->try_identities.emplace(path, identity);
    return identity;
}

std::string place_of(const py::str &directory) {
    const bool in_try = running && running->in_try;
    if (in_try && running->try_directory.is(directory)) return running->try_place;
    const std::string path = file_system_path(directory);
    const std::string identity = try_identity(path);
    std::string place = identity.empty() ? std::string() : path + '\x1f' + identity;
    if (in_try) {
        running->try_directory = directory;
        running->try_place = place;
    }
    return place;
}

py::object kept_for_call(const std::string &key) {
    if (!running) return py::object();
    auto found = running->kept.find(key);
    return found == running->kept.end() ? py::object() : found->second;
}

void keep_for_call(const std::string &key, py::object value) {
    if (running) running->kept[key] = std::move(value);
}

std::string identity_key(const std::string &path) {
    if (path.find('\0') != std::string::npos) return std::string();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::string();
    return std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino) + ':' +
           std::to_string(status.st_size) + ':' + std::to_string(status.st_mtim.tv_sec) + '.' +
           std::to_string(status.st_mtim.tv_nsec) + ':';
}

const SampleRecord &decoded(const SampleRecord &record) {
    if (!record.pending) return record;
    SampleRecord &filled = const_cast<SampleRecord &>(record);
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(record.raw.ptr(), &data, &size) < 0) throw py::error_already_set();
    SampleRecord full = decode(data, size, false);
    filled.keys = std::move(full.keys);
    filled.outputs = std::move(full.outputs);
    filled.pending = false;
    filled.raw = py::bytes();
    return record;
}

std::string file_system_path(const py::handle &path) {
    const py::bytes encoded = host::steal<py::bytes>(PyUnicode_EncodeFSDefault(path.ptr()));
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

const SearchOutcome *known_outcome(const std::string &place, const std::vector<long long> &keys) {
    if (!running) return nullptr;
    auto in_place = running->outcomes.find(place);
    if (in_place == running->outcomes.end()) return nullptr;
    auto found = in_place->second.find(keys);
    return found == in_place->second.end() ? nullptr : &found->second;
}

void remember_outcome(const std::string &place, const std::vector<long long> &keys, SearchOutcome outcome) {
    if (running) running->outcomes[place][keys] = std::move(outcome);
}

std::shared_ptr<SampleFile> read_sample_file(const py::object &path, bool with_vector, std::string *identity_out) {
    CallMemory *memory = running;
    if (!memory || !PyUnicode_CheckExact(path.ptr())) return decode_file(path, with_vector);
    const std::string key = file_system_path(path);
    // The identity is taken before the file is read: a change while it is
    // read leaves a newer identity behind, and the next read decodes again.
    const std::string identity = key.find('\0') == std::string::npos ? identity_key(key) : std::string();
    if (identity_out) *identity_out = identity;
    if (identity.empty()) return decode_file(path, with_vector);
    auto found = memory->files.find(key);
    if (found != memory->files.end() && found->second.identity == identity &&
        found->second.with_vector == with_vector) {
        return found->second.file;
    }
    std::shared_ptr<SampleFile> file = decode_file(path, with_vector, identity);
    memory->files[key] = Kept{identity, with_vector, file};
    return file;
}

}  // namespace vorlan::tensors
