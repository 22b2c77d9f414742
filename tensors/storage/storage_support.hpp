// What the storage methods of VorlanTensors share: LMDB transactions,
// private directories, renames that never replace, the removal of folder
// trees, the byte progress bar and its read-through file wrapper, and the
// instance's list of extraction directories it made.
//
//   make_private_directories(py::str("/tmp/x/y"));      // each missing level 0700
//   tree_removal()(directory);                          // shutil.rmtree(directory), any depth
//   remove_tree_quietly(staging);                       // shutil.rmtree(staging, ignore_errors=True)
#pragma once

#include <pybind11/pybind11.h>

#include "common/closing.hpp"

#include <string>

namespace vorlan::tensors {
namespace py = pybind11;

// body(transaction) inside one write transaction of an LMDB environment,
// committed once the body returns; aborted when the body or the commit raises
// (an ordinary error of the abort is dropped, the body's own error passes).
template <class Body>
void in_write_transaction(const py::object &environment, Body &&body) {
    py::object transaction = environment.attr("begin")(py::arg("write") = true);
    try {
        body(transaction);
        transaction.attr("commit")();
    } catch (...) {
        release_quietly(transaction, "abort");
        throw;
    }
}

// body(get) inside one read transaction of an LMDB environment, `get` being
// the transaction's lookup; the transaction is aborted however the body ends,
// an ordinary error of the abort dropped.
template <class Body>
auto in_read_transaction(const py::object &environment, Body &&body) -> decltype(body(py::object())) {
    py::object transaction = environment.attr("begin")();
    auto result = [&] {
        try {
            return body(transaction.attr("get"));
        } catch (...) {
            release_quietly(transaction, "abort");
            throw;
        }
    }();
    release_quietly(transaction, "abort");
    return result;
}

// Creates `path` and its missing ancestors, each with mode 0700. An existing
// directory is no error; an existing non-directory raises the host's error.
// The empty path is the current directory and creates nothing.
void make_private_directories(py::handle path);

// A new private directory (mode 0700) in `parent`, named `prefix`, eight
// random characters of tempfile's alphabet and `suffix`, as
// tempfile.mkdtemp(suffix, prefix, parent) names one; its absolute path.
// No Python code runs between its creation and the return, so an interrupt
// cannot leave it behind unnamed.
py::str make_staging_directory(const py::object &parent, const py::object &prefix, const char *suffix);

// Renames `source` to `target` only when nothing exists at `target` (no
// silent replacement, also against a racing writer); raises FileExistsError
// when something does.
void rename_without_replacing(py::handle source, py::handle target);

// Raises the host's OSError subclass for the errno value `error` about `path`.
[[noreturn]] void raise_os_error(int error, py::handle path);

// A tqdm byte bar: unit "B", scaled units, enabled, a fixed width of the
// terminal's columns (120 when unknown).
py::object byte_progress_bar(py::handle total, const char *description);

// A new class ProgressFileWrapper(file_object, progress_bar): read(size=-1)
// advances the bar by the bytes it returns; other attributes come from the file.
py::object progress_file_wrapper_class();

// The extraction directories this instance made, in a private list created on
// first use (`create` false: None when there is none yet).
py::object made_extraction_directories(py::handle self, bool create);

// The temporary archive of a save: "." + final name + "." + process id + "." +
// 12 hex digits + ".model".
constexpr const char *kPackingPattern = R"(\..*\.(?P<pid>[1-9][0-9]*)\.[0-9a-f]{12}\.model)";

// Removes the entries of `folder` that a process of this user left behind and
// that no running process owns any more: names matching `pattern` (a host
// regular expression whose group "pid" is the process id of the maker), owned
// by the current user, directories when `directories` is true and regular
// files otherwise (never a link), whose process id names no running process.
// Anything unreadable or not removable is left as it is.
void remove_stale_entries(py::handle folder, const char *pattern, bool directories);

// False only when no process has the id `pid` (kill(pid, 0) fails with ESRCH);
// a process of another user, or a doubt, counts as running.
bool process_running(long long pid);

// Removes the directory tree `path` as the host's shutil.rmtree(path) does,
// raising what it raises (the host's OSError subclass for the entry that
// failed; OSError "Cannot call rmtree on a symbolic link" for a link, which
// stays), with no limit on the depth of the tree (tree_removal_core). The
// walk runs without the interpreter lock and takes it back now and then
// to let a signal handler raise: its error ends the removal.
void remove_tree(py::handle path);

// remove_tree(path) that removes whatever it can, as
// shutil.rmtree(path, ignore_errors=True): ordinary errors, also a signal
// handler's, are dropped; an interrupt passes (the clean-up rule of
// common/closing.hpp).
void remove_tree_quietly(py::handle path);

// What the kit calls where the host's shutil.rmtree(path) removes a tree:
// a function a host or a test put in its place is called as it is, and the
// host's own is done by remove_tree.
py::object tree_removal();

// The process id that names the temporary entries of this process.
py::str own_process_id();

// True while the configuration reader of `self` is reloading its model.
bool configuration_reload_running(py::handle self);

class ConfigurationReload {
public:
    explicit ConfigurationReload(py::handle self);
    ~ConfigurationReload();
    ConfigurationReload(const ConfigurationReload &) = delete;
    ConfigurationReload &operator=(const ConfigurationReload &) = delete;

private:
    PyObject *self_;
};

// The number that names the sample file of a key list, as text: the host's
// round(sum(keys) / len(keys)) (ties to even), "0" for an empty list.
py::str sample_file_number(py::handle keys);

// The stored text of a decimal key ("42") read back as the host's int() would.
py::object decimal_value(py::handle stored);

}  // namespace vorlan::tensors
