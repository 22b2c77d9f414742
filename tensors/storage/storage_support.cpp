/*
 * Gives the storage methods their shared file-system helpers: it makes private directories and
 * uniquely named staging directories, renames without replacing, removes stale per-process entries
 * and whole trees, and builds a byte progress bar with a file wrapper that advances it. Tree
 * removal hands the walk to storage::remove_tree with the interpreter lock released, and takes the
 * lock back only inside the stop callback so that signal handlers can run. The one piece of shared
 * state is a process-wide set of instances that are reloading. ConfigurationReload adds an
 * instance to that set on construction and removes it on destruction, so
 * configuration_reload_running is true only inside that scope.
 */
#include "tensors/storage/storage_support.hpp"

#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/module.hpp"
#include "common/pending_error.hpp"
#include "common/probe.hpp"
#include "tensors/base/names.hpp"
#include "tensors/storage/tree_removal_core.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace vorlan::tensors {
namespace {

// Built on first use as a function-local static. Entries are compared by pointer identity, and no
// reference to the object is held.
std::unordered_set<PyObject *> &reloading() {
    static std::unordered_set<PyObject *> instances;
    return instances;
}

// Setting errno lets PyErr_SetFromErrnoWithFilenameObjects pick the OSError subclass, so EEXIST
// becomes FileExistsError, and attach both names to the error.
[[noreturn]] void raise_rename_error(int error, py::handle source, py::handle target) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, source.ptr(), target.ptr());
    throw py::error_already_set();
}

py::object wrapper_init(py::object self, py::object file_object, py::object progress_bar) {
    py::setattr(self, "file_object", file_object);
    py::setattr(self, "progress_bar", progress_bar);
    return py::none();
}

// The bar advances by the bytes actually returned, not by those requested. For example, read(4096)
// that returns 100 bytes at the end of the file advances it by 100.
py::object wrapper_read(py::object self, py::object size) {
    py::object data = self.attr("file_object").attr("read")(size);
    self.attr("progress_bar").attr("update")(py::len(data));
    return data;
}

// Python calls __getattr__ only after normal lookup has failed, so every other name is forwarded
// to the wrapped file.
py::object wrapper_getattr(py::object self, py::str name) {
    const std::string member = name;
    // The wrapper's own fields are never delegated (they are missing only
    // while the wrapper is being made).
    if (member == "file_object" || member == "progress_bar") throw py::attribute_error(member);
    // PyObject_GenericGetAttr fetches file_object without passing through __getattr__ again, which
    // avoids recursion.
    return host::steal(PyObject_GenericGetAttr(self.ptr(), py::str("file_object").ptr())).attr(name);
}

}  // namespace

// Walks upward to collect each level that does not exist, then creates them from the outermost
// down. For "/tmp/x/y" with only /tmp present, missing is ["/tmp/x/y", "/tmp/x"], and "/tmp/x" is
// made first.
void make_private_directories(py::handle path) {
    const py::object text = host::import_from("os", "fspath")(path);
    if (!args::truth(text)) return;
    if (args::truth(host::import_from("os.path", "isdir")(text))) return;
    py::list missing;
    py::object current = text;
    while (args::truth(current) && !args::truth(host::import_from("os.path", "lexists")(current))) {
        missing.append(current);
        py::object parent = host::import_from("os.path", "dirname")(current);
        // dirname("/") is "/", so this stops the walk at the root. A relative name ends when
        // dirname gives "", which is false in the loop test.
        if (parent.equal(current)) break;
        current = parent;
    }
    for (Py_ssize_t i = static_cast<Py_ssize_t>(missing.size()) - 1; i >= 0; --i) {
        py::object level = missing[static_cast<size_t>(i)];
        try {
            host::import_from("os", "mkdir")(level, 0700);
        } catch (py::error_already_set &error) {
            // made meanwhile, or the same directory written with a trailing separator
            if (!error.matches(PyExc_FileExistsError) || !args::truth(host::import_from("os.path", "isdir")(level))) {
                throw;
            }
        }
    }
    // An existing file in the way raises as the host's mkdir does.
    if (!args::truth(host::import_from("os.path", "isdir")(text))) host::import_from("os", "mkdir")(text, 0700);
}

// Up to 10000 names are tried. Each name is the joined folder and prefix, eight characters drawn
// from the 37-character alphabet, and the suffix.
py::str make_staging_directory(const py::object &parent, const py::object &prefix, const char *suffix) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    const py::object folder = host::import_from("os.path", "abspath")(parent);
    const std::string start = py::bytes(host::import_from("os", "fsencode")(
        host::import_from("os.path", "join")(folder, prefix)));
    // mkdir receives a C string, which would cut the name short at a null byte, so such a name is
    // rejected first.
    if (start.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    // The attempts tempfile makes before it gives up.
    constexpr int kAttempts = 10000;
    std::random_device source;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string path = start;
        for (int i = 0; i < 8; ++i) path += kAlphabet[source() % (sizeof kAlphabet - 1)];
        path += suffix;
        // The name as the caller gets it, made before the directory is.
        const py::str named = host::steal<py::str>(
            PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
        // Raises the same audit event that tempfile.mkdtemp raises, once per attempted name.
        if (PySys_Audit("tempfile.mkdtemp", "O", named.ptr()) < 0) throw py::error_already_set();
        int error = 0;
        {
            // Only mkdir runs without the lock, and the str to return already exists, so no Python
            // code runs between creating the directory and returning it.
            py::gil_scoped_release unlocked;
            if (::mkdir(path.c_str(), 0700) != 0) error = errno;
        }
        if (error == 0) return named;
        // A name collision (EEXIST) moves on to a new random name. Any other error is raised at
        // once about the name that was tried.
        if (error != EEXIST) raise_os_error(error, named);
    }
    // After every attempt has collided, FileExistsError is raised about the folder and prefix.
    raise_os_error(EEXIST, host::import_from("os.path", "join")(folder, prefix));
}

void raise_os_error(int error, py::handle path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

void rename_without_replacing(py::handle source, py::handle target) {
    const py::object fsencode = host::import_from("os", "fsencode");
    const py::bytes from = fsencode(source);
    const py::bytes to = fsencode(target);
    const std::string from_text = from, to_text = to;
#ifdef RENAME_NOREPLACE
    // renameat2 with RENAME_NOREPLACE fails with EEXIST when the target exists. EINVAL or ENOSYS
    // mean the kernel or file system lacks the flag, and the code falls through to the
    // check-then-rename path below.
    if (::renameat2(AT_FDCWD, from_text.c_str(), AT_FDCWD, to_text.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) raise_rename_error(errno, source, target);
#endif
    // A file system without the no-replace rename: test, then rename.
    if (args::truth(host::import_from("os.path", "lexists")(target))) raise_rename_error(EEXIST, source, target);
    if (std::rename(from_text.c_str(), to_text.c_str()) != 0) raise_rename_error(errno, source, target);
}

py::object byte_progress_bar(py::handle total, const char *description) {
    py::object tqdm = host::import_from("tqdm", "tqdm");
    // (120, 50) is the fallback size that get_terminal_size returns when the terminal cannot be
    // queried.
    py::object size = host::import_from("shutil", "get_terminal_size")(py::make_tuple(120, 50));
    return tqdm(py::arg("total") = total, py::arg("unit") = "B", py::arg("unit_scale") = true,
                py::arg("desc") = description, py::arg("disable") = false, py::arg("dynamic_ncols") = false,
                py::arg("ncols") = size.attr("columns"));
}

py::object progress_file_wrapper_class() {
    py::dict members;
    members["__module__"] = py::str(module_qualname());
    members["__qualname__"] = py::str("ProgressFileWrapper");
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    // Created by calling type directly. The empty bases tuple makes object the only base, and the
    // dict sets __module__ and __qualname__ for the class's name.
    py::object cls = type("ProgressFileWrapper", py::tuple(), members);
    py::setattr(cls, "__init__",
                py::cpp_function(&wrapper_init, py::name("init"), py::is_method(cls), py::arg("file_object"),
                                 py::arg("progress_bar")));
    py::setattr(cls, "read",
                py::cpp_function(&wrapper_read, py::name("read"), py::is_method(cls), py::arg("size") = -1));
    py::setattr(cls, "__getattr__",
                py::cpp_function(&wrapper_getattr, py::name("__getattr__"), py::is_method(cls), py::arg("attr")));
    return cls;
}

py::object made_extraction_directories(py::handle self, bool create) {
    const Private state(self, kClass);
    py::object made = state.get(attribute::kMadeExtractionDirectories, py::none());
    // With create false, a missing list stays None, so a caller can tell that none has been made
    // yet.
    if (made.is_none() && create) {
        made = py::list();
        state.set(attribute::kMadeExtractionDirectories, made);
    }
    return made;
}

bool process_running(long long pid) {
    // Ids outside 1..0x3fffffff count as running, so such entries are never removed. Zero or a
    // negative id would address process groups in kill.
    if (pid <= 0 || pid > 0x3fffffff) return true;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // kill with signal 0 sends nothing. EPERM means the process exists but belongs to another
    // user, so only ESRCH reports a missing process.
    return errno != ESRCH;
}

void remove_stale_entries(py::handle folder, const char *pattern, bool directories) {
    py::object names;
    try {
        names = host::import_from("os", "listdir")(args::truth(folder) ? py::reinterpret_borrow<py::object>(folder)
                                                                        : py::str("."));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        // A folder that cannot be listed is left alone.
        return;
    }
    py::object expression = host::import_from("re", "compile")(pattern, host::import_from("re", "DOTALL"));
    const long long user = static_cast<long long>(::getuid());
    for (py::handle name : names) {
        if (!py::isinstance<py::str>(name)) continue;
        py::object match = expression.attr("fullmatch")(name);
        if (match.is_none()) continue;
        const std::string digits = py::str(match.attr("group")("pid"));
        // At most 10 digits keeps stoll within long long. For example, "9999999999" is far below
        // 2^63.
        if (digits.empty() || digits.size() > 10) continue;
        const long long pid = std::stoll(digits);
        // Entries of this process are never removed, even though their process is certainly
        // running.
        if (pid == static_cast<long long>(::getpid()) || process_running(pid)) continue;
        py::object path = host::import_from("os.path", "join")(folder, name);
        try {
            // lstat does not follow links, so a symbolic link is neither a directory nor a regular
            // file here and is skipped.
            py::object status = host::import_from("os", "lstat")(path);
            const long long mode = status.attr("st_mode").cast<long long>();
            if (status.attr("st_uid").cast<long long>() != user) continue;
            if (directories ? !S_ISDIR(mode) : !S_ISREG(mode)) continue;
            if (directories) {
                remove_tree_quietly(path);
            } else {
                host::import_from("os", "remove")(path);
            }
        } catch (py::error_already_set &error) {
            // An ordinary error, such as an entry that vanished or was refused, skips that entry.
            // Exceptions outside Exception, such as KeyboardInterrupt, propagate.
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
}

namespace {

// Runs the removal of `path` without the interpreter lock; a signal handler's
// error is left in the indicator when it ended the walk.
storage::TreeRemoval removed(py::handle path, bool quiet) {
    // Raises the same audit event as shutil.rmtree(path) with no onerror handler.
    if (PySys_Audit("shutil.rmtree", "OO", path.ptr(), Py_None) < 0) throw py::error_already_set();
    const std::string top = py::bytes(host::import_from("os", "fsencode")(path));
    if (top.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    // Called by the walk from time to time. It reacquires the lock to run signal handlers. In
    // quiet mode a handler's ordinary exception is cleared and the walk continues; true ends the
    // walk with the error left set.
    auto stop = [quiet] {
        py::gil_scoped_acquire held;
        if (PyErr_CheckSignals() == 0) return false;
        if (quiet && PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
            return false;
        }
        return true;
    };
    py::gil_scoped_release unlocked;
    return storage::remove_tree(top, quiet, stop);
}

}  // namespace

void remove_tree(py::handle path) {
    const storage::TreeRemoval removal = removed(path, false);
    if (removal.stopped) throw py::error_already_set();
    if (removal.link) {
        PyErr_SetString(PyExc_OSError, "Cannot call rmtree on a symbolic link");
        throw py::error_already_set();
    }
    if (removal.error == 0) return;
    const std::string top = py::bytes(host::import_from("os", "fsencode")(path));
    // When the failing entry is the top itself, the caller's own path object is reported. A deeper
    // entry is reported through its decoded name.
    if (removal.path == top) raise_os_error(removal.error, path);
    raise_os_error(removal.error, host::import_from("os", "fsdecode")(py::bytes(removal.path)));
}

void remove_tree_quietly(py::handle path) {
    PendingError pending;
    try {
        // A stop leaves the handler's error set, and throwing here routes it through the same
        // filter: ordinary errors are swallowed, and anything else is rethrown.
        if (removed(path, true).stopped) throw py::error_already_set();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            pending.drop();
            throw;
        }
    }
}

py::object tree_removal() {
    py::object rmtree = host::import_from("shutil", "rmtree");
    // The host's own is the function whose code shutil's own file defines.
    py::object code = probe::attr_or(rmtree, "__code__", py::none());
    if (!code.is_none()) {
        py::object file = host::import_from_or("shutil", "__file__", py::none());
        if (!file.is_none() && py::str("rmtree").equal(probe::attr_or(code, "co_name", py::none())) &&
            file.equal(probe::attr_or(code, "co_filename", py::none()))) {
            // The wrapper exposes only the path argument and does no more than call remove_tree.
            return py::cpp_function([](py::object path) { remove_tree(path); }, py::name("rmtree"), py::arg("path"));
        }
    }
    return rmtree;
}

py::str own_process_id() { return py::str(std::to_string(static_cast<long long>(::getpid()))); }

bool configuration_reload_running(py::handle self) { return reloading().count(self.ptr()) != 0; }

// Adds the instance for the lifetime of this object, and the destructor removes it. Copying is
// deleted, so each insertion has exactly one matching erase.
ConfigurationReload::ConfigurationReload(py::handle self) : self_(self.ptr()) { reloading().insert(self_); }
ConfigurationReload::~ConfigurationReload() { reloading().erase(self_); }

py::object decimal_value(py::handle stored) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(stored.ptr()) && PyBytes_AsStringAndSize(stored.ptr(), &data, &size) == 0 && size > 0 &&
        size <= 18) {
        long long value = 0;
        bool digits = true;
        for (Py_ssize_t i = 0; i < size && digits; ++i) {
            digits = data[i] >= '0' && data[i] <= '9';
            value = value * 10 + (data[i] - '0');
        }
        if (digits) return py::int_(value);
    }
    // Any error indicator is cleared before Python is called. Bytes that fail the fast path, such
    // as b"-5", b" 7" or b"1_000", go to int(), which accepts these.
    PyErr_Clear();
    // Anything else is read exactly as int(stored.decode()) reads it.
    return host::import_from("builtins", "int")(py::reinterpret_borrow<py::object>(stored).attr("decode")());
}

}  // namespace vorlan::tensors
