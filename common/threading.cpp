#include "common/threading.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unordered_map>

namespace vorlan::threading {

// Owned by one thread at a time, any number of times over. Its mutex is held
// only for a few instructions, never while a thread waits for the GIL.
class RecursiveLock {
public:
    // Taken when free or already this thread's; false otherwise.
    bool try_acquire(std::thread::id me, bool pinned) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (depth_ > 0 && owner_ != me) return false;
        owner_ = me;
        ++depth_;
        if (pinned) ++pinned_;
        return true;
    }

    // Waits up to `slice` for the lock to be free and takes it. Call without the GIL.
    bool acquire_within(std::thread::id me, std::chrono::milliseconds slice, bool pinned) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!free_.wait_for(guard, slice, [&] { return depth_ == 0; })) return false;
        owner_ = me;
        depth_ = 1;
        pinned_ = pinned ? 1 : 0;
        return true;
    }

    // Gives up every hold of `me`: the depth it had; 0 when it held none or
    // one of its holds may not be set aside.
    std::size_t release_all(std::thread::id me) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (depth_ == 0 || owner_ != me || pinned_ > 0) return 0;
            const std::size_t had = depth_;
            depth_ = 0;
            owner_ = std::thread::id();
            free_.notify_one();
            return had;
        }
    }

    // Waits up to `slice` for the lock to be free and takes it `depth` times over.
    bool acquire_depth_within(std::thread::id me, std::size_t depth, std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!free_.wait_for(guard, slice, [&] { return depth_ == 0; })) return false;
        owner_ = me;
        depth_ = depth;
        return true;
    }

    void release(bool pinned) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (pinned) --pinned_;
            if (--depth_ > 0) return;
            owner_ = std::thread::id();
        }
        free_.notify_one();
    }

    // In the child of a fork, where only the forking thread `me` lives: the
    // lock is made anew, free unless `me` held it (with its depth kept), so
    // that no hold of a thread the child lacks waits for ever.
    void after_fork(std::thread::id me) {
        new (&mutex_) std::mutex();
        new (&free_) std::condition_variable();
        if (owner_ != me) {
            owner_ = std::thread::id();
            depth_ = 0;
            pinned_ = 0;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::thread::id owner_;
    std::size_t depth_ = 0;
    std::size_t pinned_ = 0;  // holds of the owner that may not be set aside
};

namespace {

// The lock of each live instance, by address. `watch` is a strong reference
// to a weak reference of the instance whose callback removes the entry when
// the instance goes, before its address can be reused. Read and changed only
// under the GIL, with no Python code run in between a look-up and its change.
// Never destroyed: it holds Python objects, which must not be released after
// the interpreter has gone.
struct Entry {
    std::shared_ptr<RecursiveLock> lock;
    PyObject *watch;
    bool used = false;       // a thread asked is_first_user
    std::thread::id first;   // that thread
};
using Table = std::unordered_map<PyObject *, Entry>;
Table *const g_locks = new Table();

void forget(PyObject *instance, const py::object &watch) {
    const auto found = g_locks->find(instance);
    if (found == g_locks->end() || found->second.watch != watch.ptr()) return;
    PyObject *kept = found->second.watch;
    g_locks->erase(found);
    Py_DECREF(kept);  // `watch` still holds the weak reference while the callback runs
}

// The entry of the instance, made when it has none; null for an object that
// cannot be weakly referenced.
Entry *entry_of(py::handle instance) {
    PyObject *key = instance.ptr();
    if (const auto found = g_locks->find(key); found != g_locks->end()) return &found->second;
    // Made before the entry is looked up again: making them may run Python
    // code (a collection), and with it another thread may add the entry.
    py::cpp_function callback([key](py::object watch) { forget(key, watch); });
    PyObject *made = PyWeakref_NewRef(key, callback.ptr());
    if (!made) {
        // Every instance of the kit's classes can be weakly referenced; any
        // other object a method is called with gets a lock of its own.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    py::object watch = py::reinterpret_steal<py::object>(made);
    auto lock = std::make_shared<RecursiveLock>();
    const auto [entry, added] = g_locks->try_emplace(key, Entry{lock, watch.ptr(), false, std::thread::id()});
    if (added) watch.release();  // the entry keeps it
    return &entry->second;
}

std::shared_ptr<RecursiveLock> lock_of(py::handle instance) {
    Entry *entry = entry_of(instance);
    return entry ? entry->lock : std::make_shared<RecursiveLock>();
}

constexpr std::chrono::milliseconds kSignalCheck{50};

// The process's answering turn: plain C++ data, never destroyed.
RecursiveLock *const g_turn = new RecursiveLock();

// The child of a fork keeps only the forking thread: the holds of every other
// thread are given up there (the instances' locks and the answering turn).
// Runs inside fork(), in the child, before any Python code; it touches no
// Python object.
void after_fork_in_child() {
    const std::thread::id me = std::this_thread::get_id();
    g_turn->after_fork(me);
    for (auto &[instance, entry] : *g_locks) entry.lock->after_fork(me);
}

// Registered once, when the first lock is asked for (plain C++, no Python code).
void watch_forks() {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, after_fork_in_child); });
}

// Gives up this thread's turn, at whatever depth it held it: the depth.
std::size_t set_turn_aside() { return g_turn->release_all(std::this_thread::get_id()); }

// Takes the turn back `depth` times over (nothing for 0), waiting without the
// GIL. A signal that arrives meanwhile is handled at the interpreter's next
// check: the frames below hold the turn again whatever happens.
void take_turn_back(std::size_t depth) {
    if (depth == 0) return;
    const std::thread::id me = std::this_thread::get_id();
    py::gil_scoped_release released;
    while (!g_turn->acquire_depth_within(me, depth, kSignalCheck)) {
    }
}

// Waits for `lock` without the GIL, with this thread's turn set aside, and
// with the main thread's signal handlers run between slices.
void wait_for(RecursiveLock &lock, std::thread::id me, bool pinned) {
    const std::size_t turn = set_turn_aside();
    try {
        for (;;) {
            bool taken = false;
            {
                py::gil_scoped_release released;
                taken = lock.acquire_within(me, kSignalCheck, pinned);
            }
            if (taken) break;
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        }
    } catch (...) {
        take_turn_back(turn);
        throw;
    }
    take_turn_back(turn);
}

}  // namespace

InstanceLock::InstanceLock(py::handle instance, Hold hold)
    : lock_(lock_of(instance)), pinned_(hold == Hold::whole) {
    watch_forks();
    const std::thread::id me = std::this_thread::get_id();
    if (!lock_->try_acquire(me, pinned_)) wait_for(*lock_, me, pinned_);
    if (hold == Hold::pausing) {
        try {
            if (!g_turn->try_acquire(me, false)) wait_for(*g_turn, me, false);
        } catch (...) {
            lock_->release(pinned_);
            throw;
        }
        turn_ = true;
    }
}

InstanceLock::~InstanceLock() {
    if (turn_) g_turn->release(false);
    lock_->release(pinned_);
}

LockSetAside::LockSetAside(py::handle instance) {
    Entry *entry = entry_of(instance);
    if (!entry) return;
    depth_ = entry->lock->release_all(std::this_thread::get_id());
    if (depth_ > 0) {
        lock_ = entry->lock;
        turn_depth_ = set_turn_aside();
    }
}

LockSetAside::~LockSetAside() {
    if (!lock_) return;
    const std::thread::id me = std::this_thread::get_id();
    // Taken back whatever happens meanwhile, the instance's lock before the
    // turn: the frames below still hold both. A signal that arrives during
    // the wait is handled at the interpreter's next check.
    {
        py::gil_scoped_release released;
        while (!lock_->acquire_depth_within(me, depth_, kSignalCheck)) {
        }
    }
    take_turn_back(turn_depth_);
}

TurnSetAside::TurnSetAside() : depth_(set_turn_aside()) {}

TurnSetAside::~TurnSetAside() { take_turn_back(depth_); }

bool is_first_user(py::handle instance) {
    Entry *entry = entry_of(instance);
    if (!entry) return true;
    const std::thread::id me = std::this_thread::get_id();
    if (!entry->used) {
        entry->used = true;
        entry->first = me;
    }
    return entry->first == me;
}

}  // namespace vorlan::threading
