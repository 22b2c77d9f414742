// Sample files as the search reads them, decoded once per answering call.
//
//   ReadingScope scope;                       // answering: decoded files live until it ends
//   auto file = read_sample_file(path, true); // records of a .tensorfile, in key order
//
// What a call remembers belongs to that call alone: the public answering
// methods open a scope of their own, the procedure they call joins it (it
// runs inside them, on their thread), and a search sees the scope of the call
// it runs in. Outside any scope every read decodes the file anew. Inside one,
// a file is kept with its device, inode, size and modification time in
// nanoseconds, and decoded again when any of them changed. A file with a
// record that failed to decode is kept with that error, which every search of
// it meets again after the records before it.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::tensors {
namespace py = pybind11;

struct SampleRecord {
    py::object vector;                    // stored embedding vector (file samples only)
    py::object keys;                      // stored input key list, as decoded
    std::vector<long long> native_keys;   // the same keys, when all are plain integers
    bool native = false;
    py::object outputs;                   // one output key list, or a list of alternatives
    // A plain record (integer keys, outputs of integer lists) is read for its
    // keys alone; the three objects above are made from these bytes, by
    // marshal, when first needed (see decoded()).
    py::bytes raw;
    bool pending = false;
};

// The record with its vector, keys and outputs made.
const SampleRecord &decoded(const SampleRecord &record);

struct Best {
    double score;
    long index;  // -1: no record scores above -1
};

struct SampleFile {
    std::vector<SampleRecord> records;
    // The error met while decoding the record after the last one above; it is
    // raised once the records before it have been scored, as a reader walking
    // the file record by record would meet it.
    std::optional<py::error_already_set> error;
    // The first record of the highest overlap score for a prompt's key list.
    std::map<std::vector<long long>, Best> best_overlap;
};

struct CallMemory;

class ReadingScope {
public:
    // `Opening::own`: a scope of this call's own; `Opening::join`: the scope
    // of the answering call running on this thread, or an own one when none is.
    enum class Opening { own, join };
    explicit ReadingScope(Opening opening = Opening::own);
    ~ReadingScope();
    ReadingScope(const ReadingScope &) = delete;
    ReadingScope &operator=(const ReadingScope &) = delete;

private:
    std::shared_ptr<CallMemory> memory_;
    CallMemory *previous_;
};

// Forgets the search outcomes of the running call (files stay: they are
// checked against their identity at every read). Called when the call loads
// another archive, whose extraction may reuse the folder of the one before.
void forget_outcomes();

// What a search of plain key lists found in one model directory, kept for the
// rest of an answering call: whether a sample file was found for the keys, and
// the highest overlap score among its records (-1 when none scores). A later
// search of the same keys at a precision above that score finds nothing. The
// place names the directory with its identity (see place_of), and an outcome
// with a file names that file with its identity when it was searched: a
// changed file or folder never meets an old one.
struct SearchOutcome {
    bool file_found;
    double best_score;
    std::string file;           // the file found, as a file system path
    std::string file_identity;  // its identity_key when it was searched
};
// The outcome kept for these keys in `place`; null when none is (or no call
// runs). The pointer stays valid until the next outcome is kept or forgotten.
const SearchOutcome *known_outcome(const std::string &place, const std::vector<long long> &keys);
void remember_outcome(const std::string &place, const std::vector<long long> &keys, SearchOutcome outcome);

// One try of the answering procedure (one round at one precision). Inside it,
// the identities the searches check are taken once per path (see
// try_identity); at its end (and when outcomes are forgotten) they are
// dropped, so the next try takes them anew.
class TryScope {
public:
    TryScope();
    ~TryScope();
    TryScope(const TryScope &) = delete;
    TryScope &operator=(const TryScope &) = delete;

private:
    bool previous_;
};

// identity_key(path), taken once per try of the running call; a fresh stat
// outside a try.
std::string try_identity(const std::string &path);

// "directory\x1fidentity" of a model directory (a str, as the file system
// names it), the identity taken by try_identity; empty when it cannot be
// taken. Within a try, the place of the same str object is made once.
std::string place_of(const py::str &directory);

// What the running call keeps under `key` beside its files and outcomes (the
// archives of a folder tree, walked once a call); a null object when nothing
// is kept or no call runs. `keep_for_call` does nothing outside a call.
py::object kept_for_call(const std::string &key);
void keep_for_call(const std::string &key, py::object value);

// "device:inode:size:mtime_ns:" of what the path names (links followed, as
// the reads follow them); empty when stat fails.
std::string identity_key(const std::string &path);

// The path as the file system names it (os.fsencode).
std::string file_system_path(const py::handle &path);

// Reads every record of the sample file at `path` (a str). `with_vector`: three
// items a record (vector, keys, outputs), else two (keys, outputs). Inside a
// call, `identity` (when given) receives the file's identity_key as it was
// read (empty when it could not be taken).
std::shared_ptr<SampleFile> read_sample_file(const py::object &path, bool with_vector,
                                             std::string *identity = nullptr);

}  // namespace vorlan::tensors
