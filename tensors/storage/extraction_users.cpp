#include "tensors/storage/extraction_users.hpp"

#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/threading.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/storage/storage_support.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vorlan::tensors {
namespace {

constexpr Py_ssize_t kTokenLength = 16;
// What close leaves in place of the token: no token, and the instance was closed.
constexpr const char *kClosedUser = "";
// Directories put at one path and removed again while a lock is waited for.
constexpr int kLockAttempts = 8;

bool is_token(const py::object &value) {
    if (!PyUnicode_CheckExact(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) != kTokenLength) return false;
    for (Py_ssize_t i = 0; i < kTokenLength; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The instance's token; a new one when it has none yet (or holds anything
// else) and `create` is true, else the empty text.
std::string token_of(py::handle self, bool create) {
    const Private state(self, kClass);
    py::object token = state.get(attribute::kExtractionUser, py::none());
    if (is_token(token)) return py::str(token);
    if (!create) return std::string();
    token = host::import_from("secrets", "token_hex")(kTokenLength / 2);
    if (!is_token(token)) throw py::value_error("the instance token is not 16 hex digits");
    state.set(attribute::kExtractionUser, token);
    return py::str(token);
}

std::string mark_name(const std::string &token) {
    return "." + std::string(own_process_id()) + "." + token + ".user";
}

std::string file_system_path(const py::object &path) {
    const std::string where = py::bytes(host::import_from("os", "fsencode")(path));
    if (where.find('\0') != std::string::npos) throw py::value_error("embedded null character in path");
    return where;
}

void make_mark(int directory_fd, const std::string &name, const py::object &directory) {
    const int fd = ::openat(directory_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return;
        raise_os_error(errno, host::import_from("os.path", "join")(directory, py::str(name)));
    }
    ::close(fd);
}

py::object mark_expression() {
    return host::import_from("re", "compile")(kUserMarkPattern, host::import_from("re", "DOTALL"));
}

// True when the locked `directory` holds the mark of a live user other than
// `own` (a regular file of this user: an instance of this process, or a
// process that still runs). Marks of processes that ended are removed first.
bool other_live_users(const py::object &directory, const std::string &own) {
    remove_stale_entries(directory, kUserMarkPattern, false);
    py::object expression = mark_expression();
    py::object lstat = host::import_from("os", "lstat");
    py::object join = host::import_from("os.path", "join");
    const long long user = static_cast<long long>(::getuid());
    for (py::handle name : host::import_from("os", "listdir")(directory)) {
        if (!py::isinstance<py::str>(name)) continue;
        py::object match = expression.attr("fullmatch")(name);
        if (match.is_none() || std::string(py::str(name)) == own) continue;
        const std::string digits = py::str(match.attr("group")("pid"));
        if (digits.size() > 10) continue;
        try {
            py::object status = lstat(join(directory, name));
            if (!S_ISREG(status.attr("st_mode").cast<long long>()) || status.attr("st_uid").cast<long long>() != user) {
                continue;
            }
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError)) throw;
            continue;  // gone meanwhile
        }
        const long long pid = std::stoll(digits);
        if (pid == static_cast<long long>(::getpid()) || process_running(pid)) return true;
    }
    return false;
}

// The directories whose locks this thread holds, by device and inode, once
// for each hold: a hold asked for again by code that runs under one (a signal
// handler that closes or loads, a host's function) would wait for itself.
thread_local std::vector<std::pair<dev_t, ino_t>> t_held;

// The number of a folder's lock among what threads hold and wait for (odd;
// a database file's are even).
std::size_t outside_name(dev_t device, ino_t inode) {
    const std::size_t mixed = std::hash<unsigned long long>{}(static_cast<unsigned long long>(device)) * 31 +
                              std::hash<unsigned long long>{}(static_cast<unsigned long long>(inode));
    return (mixed << 1) | 1;
}

bool held_here(const struct stat &status) {
    return std::find(t_held.begin(), t_held.end(), std::make_pair(status.st_dev, status.st_ino)) != t_held.end();
}

}  // namespace

DirectoryLock::DirectoryLock(const py::object &path) {
    const std::string where = file_system_path(path);
    // A directory put at the path again while this waited is locked in turn.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const int fd = descriptor_.open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            unopened_ = errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
            return;
        }
        // Only a private directory of this user is waited for: nobody else can
        // open it, so nobody else can hold its lock.
        struct stat own {};
        if (::fstat(fd, &own) != 0 || own.st_uid != ::getuid() || (own.st_mode & 077) != 0) {
            descriptor_.close();
            unopened_ = true;
            return;
        }
        // Other answers of the process go on while this one waits.
        reentered_ = held_here(own);
        if (!reentered_ && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const threading::TurnSetAside aside;
            const threading::OutsideWait waiting(outside_name(own.st_dev, own.st_ino));
            for (;;) {
                int result = 0, error = 0;
                {
                    py::gil_scoped_release released;
                    result = ::flock(fd, LOCK_EX);
                    error = errno;
                }
                if (result == 0 || error != EINTR) break;  // a file system without locks: used unlocked
                if (PyErr_CheckSignals() < 0) {
                    descriptor_.close();
                    throw py::error_already_set();
                }
            }
        }
        struct stat opened {}, named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(where.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            device_ = opened.st_dev;
            inode_ = opened.st_ino;
            t_held.emplace_back(device_, inode_);
            counted_ = true;
            outside_.emplace(outside_name(device_, inode_));
            return;
        }
        descriptor_.close();  // removed or replaced while this waited
    }
}

// Closing the descriptor lets the lock go, unless another hold of this
// thread's has it too.
DirectoryLock::~DirectoryLock() {
    if (!counted_) return;
    const auto found = std::find(t_held.rbegin(), t_held.rend(), std::make_pair(device_, inode_));
    if (found != t_held.rend()) t_held.erase(std::next(found).base());
}

std::string put_user_mark(py::handle self, const DirectoryLock &lock, const py::object &directory) {
    const std::string token = token_of(self, true);
    remove_stale_entries(directory, kUserMarkPattern, false);
    make_mark(lock.fd(), mark_name(token), directory);
    return token;
}

std::string put_user_mark(py::handle self, const py::object &directory) {
    const std::string token = token_of(self, true);
    const int fd = ::open(file_system_path(directory).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, directory);
    try {
        make_mark(fd, mark_name(token), directory);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return token;
}

void keep_user_mark(py::handle self, const py::object &directory, const std::string &marked_with) {
    if (marked_with.empty() || token_of(self, false) == marked_with) return;
    const DirectoryLock lock(directory);
    // Gone, or held by this thread's own removal of it below: nothing to keep.
    if (!lock.held() || lock.reentered()) return;
    put_user_mark(self, lock, directory);
    const std::string forgotten = mark_name(marked_with);
    if (::unlinkat(lock.fd(), forgotten.c_str(), 0) != 0 && errno != ENOENT) {
        raise_os_error(errno, host::import_from("os.path", "join")(directory, py::str(forgotten)));
    }
}

void refuse_user_marks(const py::object &directory) {
    py::object expression = mark_expression();
    for (py::handle name : host::import_from("os", "listdir")(directory)) {
        if (py::isinstance<py::str>(name) && !expression.attr("fullmatch")(name).is_none()) {
            throw py::value_error("refused archive: " + std::string(py::str(name)) + " is named like a user mark");
        }
    }
}

bool release_extraction_directory(py::handle self, const py::object &directory, bool remove) {
    const std::string token = token_of(self, false);
    const std::string own = token.empty() ? std::string() : mark_name(token);
    // Leaving a directory that holds no mark of this instance changes nothing: not even its lock is taken.
    if (!remove && (own.empty() || !args::truth(host::import_from("os.path", "lexists")(
                                       host::import_from("os.path", "join")(directory, py::str(own)))))) {
        return false;
    }
    bool unopened = false, taken = false;
    {
        const DirectoryLock lock(directory);
        unopened = lock.unopened();
        if (lock.held()) {
            if (!own.empty()) {
                taken = ::unlinkat(lock.fd(), own.c_str(), 0) == 0;
                if (!taken && errno != ENOENT) {
                    raise_os_error(errno, host::import_from("os.path", "join")(directory, py::str(own)));
                }
            }
            if (!remove || other_live_users(directory, own)) return taken;
            try {
                tree_removal()(directory);  // under the lock: no load reuses it meanwhile
            } catch (py::error_already_set &error) {
                // Removed meanwhile by code that ran under this hold (a signal
                // handler's close): gone, as asked.
                if (!error.matches(PyExc_FileNotFoundError) ||
                    args::truth(host::import_from("os.path", "lexists")(directory))) {
                    throw;
                }
            }
            return taken;
        }
    }
    if (!remove) return false;
    // A link, a file, or a directory that cannot be opened or is open to
    // others (no load shares it) is removed as it always was (rmtree reports
    // what it cannot do); one that its last user removed meanwhile is gone.
    py::object status;
    try {
        status = host::import_from("os", "lstat")(directory);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;
        return false;
    }
    if (!S_ISDIR(status.attr("st_mode").cast<long long>()) || unopened) {
        tree_removal()(directory);
    }
    return false;
}

void forget_extraction_user(py::handle self, const py::object &started_with) {
    const Private state(self, kClass);
    if (!state.has(attribute::kExtractionUser)) return;
    // A load run meanwhile by code that ran inside the close (a signal
    // handler's) put marks under a token of its own: they stay its.
    if (!state.get(attribute::kExtractionUser).equal(started_with)) return;
    state.set(attribute::kExtractionUser, py::str(kClosedUser));
}

bool closed_since_load(py::handle self) {
    py::object token = Private(self, kClass).get(attribute::kExtractionUser, py::none());
    return PyUnicode_CheckExact(token.ptr()) && PyUnicode_GET_LENGTH(token.ptr()) == 0;
}

void restore_vanished_extraction(const py::object &self) {
    const Private state(self, kClass);
    if (token_of(self, false).empty()) return;  // no load of this instance put a folder in place, or it was closed
    py::object directory = state.get(attribute::kExtractionDirectory);
    py::object archive = state.get(attribute::kModelPath);
    if (!args::truth(args::text_strip(directory)) || !args::truth(args::text_strip(archive))) return;
    if (args::truth(host::import_from("os.path", "lexists")(directory))) return;
    load_for_the_kit(self, archive, py::bool_(false));
}

}  // namespace vorlan::tensors
