#include "tensors/storage/shared_environments.hpp"

#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "common/threading.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

namespace vorlan::tensors::environments {

// A file's environment and who holds it. Changed only under the GIL.
struct Entry {
    enum class State { opening, open, closing };
    State state = State::opening;
    bool exclusive = false;
    std::size_t holders = 0;
    std::thread::id changer;  // the thread opening or closing it, or its writer
    py::object environment;
};

namespace {

// The entries by file identity. Read and changed under the GIL only, with no
// Python code run between a look-up and its change; a thread that must wait
// for an entry waits without the GIL on `changed`, woken whenever an entry
// is given back or made. Never destroyed: the entries hold Python objects.
using Table = std::unordered_map<std::string, std::shared_ptr<Entry>>;
Table *const g_table = new Table();
std::mutex *const g_mutex = new std::mutex();
std::condition_variable *const g_changed = new std::condition_variable();
unsigned long long g_generation = 0;  // under g_mutex

// The holds this thread has, by file identity.
thread_local std::unordered_map<std::string, std::size_t> t_held;

constexpr std::chrono::milliseconds kSignalCheck{50};

void announce() {
    {
        std::lock_guard<std::mutex> guard(*g_mutex);
        ++g_generation;
    }
    g_changed->notify_all();
}

unsigned long long generation() {
    std::lock_guard<std::mutex> guard(*g_mutex);
    return g_generation;
}

// Waits, without the GIL, until an entry changed after `seen` or a slice
// passed; a signal handler that raises ends the wait with its error.
void wait_after(unsigned long long seen) {
    threading::TurnSetAside aside;  // other answers go on meanwhile
    {
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> guard(*g_mutex);
        g_changed->wait_for(guard, kSignalCheck, [&] { return g_generation != seen; });
    }
    aside.take_back();
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// "device:inode" of the file the path names, links followed; empty when the
// path is no text or bytes or names nothing.
std::string identity_of(const py::object &path) {
    std::string name;
    if (PyBytes_Check(path.ptr())) {
        name.assign(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    } else if (PyUnicode_Check(path.ptr())) {
        PyObject *encoded = PyUnicode_EncodeFSDefault(path.ptr());
        if (!encoded) {
            PyErr_Clear();
            return std::string();
        }
        name.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
    } else {
        return std::string();
    }
    if (name.empty() || name.find('\0') != std::string::npos) return std::string();
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) return std::string();
    return std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino);
}

// The number of a file's hold among what threads hold and wait for (even;
// a folder's are odd).
std::size_t outside_name(const std::string &key) { return std::hash<std::string>{}(key) << 1; }

thread_local std::size_t t_refused = 0;

[[noreturn]] void refuse_own(const py::object &path) {
    ++t_refused;
    py::object error = host::import_from("lmdb", "Error");
    PyErr_SetObject(error.ptr(), (py::str("The environment ") + py::repr(path) +
                                  py::str(" is already held by this thread in another way."))
                                     .ptr());
    throw py::error_already_set();
}

void forget(const std::string &key, const std::shared_ptr<Entry> &entry) {
    const auto found = g_table->find(key);
    if (found != g_table->end() && found->second == entry) g_table->erase(found);
}

// Whether another thread is opening, closing or writing a file: a fork then
// would leave the child an environment half made or half closed, which the
// lmdb binding keeps counted as open there for ever.
bool changing_elsewhere(std::thread::id me) {
    for (const auto &[key, entry] : *g_table) {
        if ((entry->state != Entry::State::open || entry->exclusive) && entry->changer != me) return true;
    }
    return false;
}

constexpr std::chrono::seconds kForkWait{10};

// Before a fork (os.register_at_fork, with the GIL): waits, without the GIL,
// until no other thread is opening, closing or writing a file, for a while
// at most, so that the child gets every environment whole.
void before_fork() {
    const std::thread::id me = std::this_thread::get_id();
    const auto until = std::chrono::steady_clock::now() + kForkWait;
    while (changing_elsewhere(me) && std::chrono::steady_clock::now() < until) {
        const unsigned long long seen = generation();
        {
            const threading::TurnSetAside aside;
            py::gil_scoped_release released;
            std::unique_lock<std::mutex> guard(*g_mutex);
            g_changed->wait_for(guard, kSignalCheck, [&] { return g_generation != seen; });
        }
    }
}

// The child of a fork keeps only the forking thread. A shared read-only
// environment stays for the child's readers, and the holds of the threads
// the child lacks stay counted: the binding's close would wait there for
// their transactions for ever, so the child never closes it. An entry another
// thread was still opening, closing or writing (the wait before the fork ran
// out) is dropped, its environment object kept alive for ever (its reference
// is let go of without a release), so that nothing waits for a change that
// never comes. The mutex and condition of the waits are made
// anew: another thread may have held them. Runs inside fork(), in the child,
// before any Python code; it touches no Python object.
void after_fork_in_child() {
    const std::thread::id me = std::this_thread::get_id();
    new (g_mutex) std::mutex();
    new (g_changed) std::condition_variable();
    for (auto it = g_table->begin(); it != g_table->end();) {
        Entry &entry = *it->second;
        if ((entry.state == Entry::State::open && !entry.exclusive) || entry.changer == me) {
            ++it;
        } else {
            entry.environment.release();
            it = g_table->erase(it);
        }
    }
}

// Registered once, by the first hold (with the GIL).
void watch_forks() {
    static bool registered = false;
    if (registered) return;
    host::import_from("os", "register_at_fork")(py::arg("before") = py::cpp_function(&before_fork));
    ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
    registered = true;
}

}  // namespace

std::size_t refused_in_this_thread() { return t_refused; }

RefusalScope::RefusalScope() : saved_(t_refused) {}

RefusalScope::~RefusalScope() { t_refused = saved_; }

py::object open_for_reading(const py::object &path) {
    return host::import_from("lmdb", "open")(path, py::arg("readonly") = true, py::arg("lock") = false,
                                             py::arg("subdir") = false);
}

Lease::Lease(const py::object &path, bool exclusive, const std::function<py::object()> &open,
             const std::string &identity) {
    watch_forks();
    const std::thread::id me = std::this_thread::get_id();
    for (bool first = true;; first = false) {
        const unsigned long long seen = generation();
        // The identity is taken anew after a wait. The file a given identity
        // names may have changed since: the identity is checked again after
        // an open, as for one taken here.
        std::string key = first && !identity.empty() ? identity : identity_of(path);
        if (key.empty()) {
            // Nothing to share: a missing file fails to open (or a writer makes
            // it) exactly as before.
            environment_ = open();
            if (!exclusive) return;
            // A writer's new file: registered once it exists, unless the
            // process holds it already some other way.
            key = identity_of(path);
            if (key.empty() || g_table->count(key)) return;
            auto entry = std::make_shared<Entry>();
            entry->state = Entry::State::open;
            entry->exclusive = true;
            entry->holders = 1;
            entry->changer = me;
            entry->environment = environment_;
            g_table->emplace(key, entry);
            outside_.emplace(outside_name(key));  // a writer's hold: other threads wait for it
            entry_ = std::move(entry);
            key_ = std::move(key);
            ++t_held[key_];
            return;
        }
        const auto found = g_table->find(key);
        if (found == g_table->end()) {
            auto entry = std::make_shared<Entry>();
            entry->changer = me;
            entry->exclusive = exclusive;
            g_table->emplace(key, entry);
            // Other threads wait for the open, and for a writer's hold.
            outside_.emplace(outside_name(key));
            try {
                entry->environment = open();
            } catch (...) {
                outside_.reset();
                forget(key, entry);
                announce();
                throw;
            }
            if (!exclusive) outside_.reset();
            // The path may have come to name another file while it was opened:
            // the entry goes under the identity of the file now opened.
            const std::string now = identity_of(path);
            if (!now.empty() && now != key && !g_table->count(now)) {
                forget(key, entry);
                g_table->emplace(now, entry);
                key = now;
            }
            entry->state = Entry::State::open;
            entry->holders = 1;
            environment_ = entry->environment;
            entry_ = std::move(entry);
            key_ = std::move(key);
            ++t_held[key_];
            announce();
            return;
        }
        const std::shared_ptr<Entry> entry = found->second;
        if (entry->state == Entry::State::open && !entry->exclusive && !exclusive) {
            ++entry->holders;
            environment_ = entry->environment;
            entry_ = entry;
            key_ = std::move(key);
            ++t_held[key_];
            return;
        }
        // Waiting for a hold of its own would never end.
        const auto own = t_held.find(key);
        if ((own != t_held.end() && own->second > 0) || (entry->state != Entry::State::open && entry->changer == me)) {
            refuse_own(path);
        }
        const threading::OutsideWait waiting(outside_name(key));
        wait_after(seen);
    }
}

void Lease::release(bool quietly) {
    if (released_) return;
    released_ = true;
    if (!entry_) {
        if (quietly) {
            release_quietly(environment_, "close");
        } else {
            environment_.attr("close")();
        }
        return;
    }
    if (--t_held[key_] == 0) t_held.erase(key_);
    const std::shared_ptr<Entry> entry = std::move(entry_);
    if (--entry->holders > 0) {
        outside_.reset();
        return;
    }
    entry->state = Entry::State::closing;
    entry->changer = std::this_thread::get_id();
    if (!outside_) outside_.emplace(outside_name(key_));  // other threads wait for the close
    try {
        if (quietly) {
            release_quietly(entry->environment, "close");
        } else {
            entry->environment.attr("close")();
        }
    } catch (...) {
        outside_.reset();
        forget(key_, entry);
        announce();
        throw;
    }
    outside_.reset();
    forget(key_, entry);
    announce();
}

Lease::~Lease() {
    if (released_) return;
    // Reached only when a release was skipped: the hold is given back and a
    // failure of the close is dropped with the error it raised.
    try {
        release(true);
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable("closing an LMDB environment");
    } catch (...) {
    }
}

}  // namespace vorlan::tensors::environments
