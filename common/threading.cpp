#include "common/threading.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlan::threading {

// Owned by one thread at a time, any number of times over, and handed over in
// the order it was asked for: a thread that finds it held by another, or free
// while others wait, joins the end of a line, and a release that frees it
// hands it straight to the first in line. One exception saves switches
// between threads when many keep asking (each costs the woken thread a wait
// for the GIL, as long as a short answer): a hold that ends while others wait
// keeps the lock for its own thread for kKept, so that the thread, asking
// again at once, takes it back without a switch, kStreak times in a row at
// most; the first in line takes it when it was not taken back by then. A
// set-aside (release_all: a pause, a wait) always hands it on. So a thread
// waits for at most kStreak + 1 holds of each thread ahead of it, however
// often they ask. A place in line steps aside while its thread runs Python
// code between slices of its wait (signal handlers, and what they call): the
// lock is never handed to a thread that is not waiting for it, which might
// meanwhile wait for something that the lock's next holder has (a handler
// that uses the kit), and the threads behind it go first; it keeps its place
// and is first again as soon as it waits again. A handler of the waiting
// thread that asks for the same lock gets in line as any thread does. Its
// mutex is held only for a few instructions, never while a thread waits for
// the GIL.
class RecursiveLock {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kKept{100};
    static constexpr unsigned kStreak = 1;

    // A thread's place in the queue, kept on its own stack while it waits.
    struct Waiter {
        Waiter(std::thread::id who, std::size_t times, bool pin) : me(who), depth(times), pinned(pin) {}
        const std::thread::id me;
        const std::size_t depth;  // the depth it is handed over with
        const bool pinned;
        bool handed = false;
        bool aside = false;  // its thread runs Python code meanwhile: skipped
        Waiter *next = nullptr;
        std::condition_variable wake;
    };

    // Taken `depth` times over when free with nobody waiting, or added to the
    // calling thread's own hold; false otherwise (nothing changed).
    bool try_acquire(std::thread::id me, std::size_t depth, bool pinned) {
        std::lock_guard<std::mutex> guard(mutex_);
        return take(me, depth, pinned);
    }

    // As try_acquire; when that fails, `waiter` joins the end of the queue.
    bool acquire_or_queue(Waiter &waiter) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (take(waiter.me, waiter.depth, waiter.pinned)) return true;
        (tail_ ? tail_->next : head_) = &waiter;
        tail_ = &waiter;
        return false;
    }

    // Waits up to `slice` for the lock to be handed to the queued `waiter`,
    // or, first in line, for the lock to be free and kept for nobody (it then
    // takes it). Call without the GIL.
    bool wait_within(Waiter &waiter, std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> guard(mutex_);
        const Clock::time_point until = Clock::now() + slice;
        for (;;) {
            if (waiter.handed) return true;
            const Clock::time_point now = Clock::now();
            Clock::time_point deadline = until;
            if (depth_ == 0 && first_in_line() == &waiter) {
                if (kept_for_ == std::thread::id() || now >= kept_until_) {
                    hand_to_first();
                    return true;
                }
                deadline = std::min(deadline, kept_until_);
            }
            if (now >= until) return false;
            waiter.wake.wait_until(guard, deadline);
        }
    }

    // The queued `waiter` steps aside while its thread runs Python code: true
    // when the lock was handed to it before (it is then this thread's, and
    // nothing changed); else it is skipped until step_back, keeping its place.
    bool step_aside(Waiter &waiter) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (waiter.handed) return true;
        waiter.aside = true;
        wake_first();  // a free lock goes to the next in line meanwhile
        return false;
    }

    void step_back(Waiter &waiter) {
        std::lock_guard<std::mutex> guard(mutex_);
        waiter.aside = false;
    }

    // The queued `waiter` gives up waiting: it leaves the queue, or, when the
    // lock was handed to it meanwhile, hands the lock on.
    void leave(Waiter &waiter) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (waiter.handed) {
            depth_ = 0;
            pinned_ = 0;
            hand_on();
            return;
        }
        Waiter *before = nullptr;
        for (Waiter *at = head_; at; before = at, at = at->next) {
            if (at != &waiter) continue;
            (before ? before->next : head_) = at->next;
            if (tail_ == at) tail_ = before;
            break;
        }
        wake_first();  // the lock was kept: the next in line looks
    }

    // One hold of `me` given up; false, with nothing changed, when `me` holds none.
    bool release(std::thread::id me, bool pinned) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (depth_ == 0 || owner_ != me) return false;
        if (pinned) --pinned_;
        if (--depth_ > 0) return true;
        Waiter *first = first_in_line();
        if (!first || streak_ >= kStreak) {
            hand_on();
            return true;
        }
        owner_ = std::thread::id();
        kept_for_ = me;
        kept_until_ = Clock::now() + kKept;
        first->wake.notify_one();  // it takes the lock if it is not taken back in time
        return true;
    }

    // Gives up every hold of `me`: the depth it had; 0 when it held none or
    // one of its holds may not be set aside.
    std::size_t release_all(std::thread::id me) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (depth_ == 0 || owner_ != me || pinned_ > 0) return 0;
        const std::size_t had = depth_;
        depth_ = 0;
        hand_on();
        return had;
    }

    // The thread that holds the lock, or that it is kept for; none when free.
    std::thread::id holder() {
        std::lock_guard<std::mutex> guard(mutex_);
        return depth_ > 0 ? owner_ : kept_for_;
    }

    // In the child of a fork, where only the forking thread `me` lives: the
    // lock is made anew, free unless `me` held it (with its depth kept), and
    // with only the places in line of `me` (a fork made by a signal handler
    // while its thread waited: the places live on its stack, which the child
    // has), so that no hold or place of a thread the child lacks holds up
    // anything.
    void after_fork(std::thread::id me) {
        new (&mutex_) std::mutex();
        Waiter *kept = nullptr;
        for (Waiter *at = head_; at; at = at->next) {
            if (at->me != me) continue;
            new (&at->wake) std::condition_variable();
            (kept ? kept->next : head_) = at;
            kept = at;
        }
        if (kept) {
            kept->next = nullptr;
        } else {
            head_ = nullptr;
        }
        tail_ = kept;
        kept_for_ = std::thread::id();
        streak_ = 0;
        if (owner_ != me) {
            owner_ = std::thread::id();
            depth_ = 0;
            pinned_ = 0;
        }
    }

private:
    // With the mutex held.
    bool take(std::thread::id me, std::size_t depth, bool pinned) {
        if (depth_ > 0) {
            if (owner_ != me) return false;
        } else {
            if (!head_ || !first_in_line()) {
                streak_ = 0;
            } else if (kept_for_ == me && Clock::now() < kept_until_) {
                ++streak_;  // taken back while kept for it
            } else {
                return false;  // no overtaking of the threads in line
            }
            kept_for_ = std::thread::id();
            owner_ = me;
        }
        depth_ += depth;
        if (pinned) ++pinned_;
        return true;
    }

    // With the mutex held: the first waiter of the queue that did not step
    // aside; null when there is none.
    Waiter *first_in_line() const {
        Waiter *at = head_;
        while (at && at->aside) at = at->next;
        return at;
    }

    // With the mutex held: the first in line looks whether a free lock is its.
    void wake_first() {
        if (depth_ > 0) return;
        if (Waiter *first = first_in_line()) first->wake.notify_one();
    }

    // With the mutex held and the lock just freed: to the first in line.
    void hand_on() {
        kept_for_ = std::thread::id();
        if (!first_in_line()) {
            owner_ = std::thread::id();
            return;
        }
        hand_to_first();
    }

    // With the mutex held and the lock free: to the first in line, taken out
    // of the queue (the waiters that stepped aside before it keep their places).
    void hand_to_first() {
        Waiter *before = nullptr;
        Waiter *next = head_;
        while (next->aside) before = std::exchange(next, next->next);
        kept_for_ = std::thread::id();
        streak_ = 0;
        (before ? before->next : head_) = next->next;
        if (tail_ == next) tail_ = before;
        owner_ = next->me;
        depth_ = next->depth;
        pinned_ = next->pinned ? 1 : 0;
        next->handed = true;
        next->wake.notify_one();  // under the mutex: the waiter's node lives until it has seen this
    }

    std::mutex mutex_;
    std::thread::id owner_;
    std::size_t depth_ = 0;
    std::size_t pinned_ = 0;  // holds of the owner that may not be set aside
    Waiter *head_ = nullptr;
    Waiter *tail_ = nullptr;
    std::thread::id kept_for_;  // the thread it is kept for, free, until kept_until_
    Clock::time_point kept_until_;
    unsigned streak_ = 0;  // holds in a row of the owner while others waited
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
// How often a wait that may be refused looks at what the holder waits for.
constexpr std::chrono::milliseconds kRefusalCheck{5};

// What this thread holds that other threads may wait for (see OutsideHold),
// innermost last.
thread_local std::vector<std::size_t> t_outside_holds;

// What each thread that waits for such a thing waits for. Plain C++ data,
// never destroyed, changed and read under its mutex only.
std::mutex *const g_outside_mutex = new std::mutex();
std::unordered_map<std::thread::id, std::size_t> *const g_outside_waits =
    new std::unordered_map<std::thread::id, std::size_t>();

// Whether `thread` waits for something that this thread holds.
bool waits_for_mine(std::thread::id thread) {
    if (t_outside_holds.empty() || thread == std::thread::id()) return false;
    std::lock_guard<std::mutex> guard(*g_outside_mutex);
    const auto found = g_outside_waits->find(thread);
    return found != g_outside_waits->end() &&
           std::find(t_outside_holds.begin(), t_outside_holds.end(), found->second) != t_outside_holds.end();
}

// The process's answering turn: plain C++ data, never destroyed.
RecursiveLock *const g_turn = new RecursiveLock();

// The child of a fork keeps only the forking thread: the holds of every other
// thread are given up there (the instances' locks and the answering turn).
// Runs inside fork(), in the child, before any Python code; it touches no
// Python object.
void after_fork_in_child() {
    const std::thread::id me = std::this_thread::get_id();
    new (g_outside_mutex) std::mutex();
    for (auto at = g_outside_waits->begin(); at != g_outside_waits->end();) {
        at = at->first == me ? std::next(at) : g_outside_waits->erase(at);
    }
    g_turn->after_fork(me);
    for (auto &[instance, entry] : *g_locks) entry.lock->after_fork(me);
}

// Registered once, when the first lock is asked for (plain C++, no Python code).
void watch_forks() {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, after_fork_in_child); });
}

// Holds that this thread's frames still count as theirs, though the thread
// gave them up: a lock set aside whose taking back a signal handler ended
// (the handler's error then unwinds those frames). A release that finds no
// hold of the thread settles one of them instead. Only the waiting paths and
// such releases look here. The locks stay alive meanwhile: the frames that
// owe them keep them.
thread_local std::vector<std::pair<const RecursiveLock *, std::size_t>> t_owed;

void owe(const RecursiveLock &lock, std::size_t depth) {
    if (depth == 0) return;
    for (auto &[owed, count] : t_owed) {
        if (owed == &lock) {
            count += depth;
            return;
        }
    }
    t_owed.emplace_back(&lock, depth);
}

// One hold of the calling thread given up, or one owed hold settled.
void release(RecursiveLock &lock, std::thread::id me, bool pinned) {
    if (lock.release(me, pinned)) return;
    for (auto owed = t_owed.begin(); owed != t_owed.end(); ++owed) {
        if (owed->first != &lock) continue;
        if (--owed->second == 0) t_owed.erase(owed);
        return;
    }
}

// Waits in `lock`'s line until the lock is handed to `waiter`, without the
// GIL. Signal handlers run between slices, with the place stepped aside; one
// that raises ends the wait with its error, the lock not taken.
// With `refusable`, the wait is refused (Refused, the lock not taken) as soon
// as the lock's holder waits for something this thread holds.
void wait_in_line(RecursiveLock &lock, RecursiveLock::Waiter &waiter, bool refusable = false) {
    for (;;) {
        bool handed = false;
        {
            py::gil_scoped_release released;
            handed = lock.wait_within(waiter, refusable ? kRefusalCheck : kSignalCheck);
        }
        if (handed || lock.step_aside(waiter)) return;
        if (refusable && waits_for_mine(lock.holder())) {
            lock.leave(waiter);
            throw Refused();
        }
        if (PyErr_CheckSignals() < 0) {
            lock.leave(waiter);
            throw py::error_already_set();
        }
        lock.step_back(waiter);
    }
}

// Takes `lock` `depth` times over: at once when it is free with nobody in
// line, or already this thread's; else in line, as wait_in_line.
void acquire(RecursiveLock &lock, std::thread::id me, std::size_t depth, bool pinned, bool refusable = false) {
    if (lock.try_acquire(me, depth, pinned)) return;
    RecursiveLock::Waiter waiter(me, depth, pinned);
    if (!lock.acquire_or_queue(waiter)) wait_in_line(lock, waiter, refusable);
}

// Gives up this thread's turn, at whatever depth it held it: the depth.
std::size_t set_turn_aside() { return g_turn->release_all(std::this_thread::get_id()); }

// Takes the turn back `depth` times over (nothing for 0), in line. A signal
// handler that raises meanwhile ends the wait with its error, and the frames
// below then owe the turn.
void take_turn_back(std::size_t depth) {
    if (depth == 0) return;
    try {
        acquire(*g_turn, std::this_thread::get_id(), depth, false);
    } catch (...) {
        owe(*g_turn, depth);
        throw;
    }
}

// The same while an error is on its way: taken back if free at once, else owed.
void take_turn_back_at_once(std::size_t depth) {
    if (depth > 0 && !g_turn->try_acquire(std::this_thread::get_id(), depth, false)) owe(*g_turn, depth);
}

// Waits for `lock` with this thread's turn set aside meanwhile.
void wait_for(RecursiveLock &lock, std::thread::id me, bool pinned, bool refusable = false) {
    const std::size_t turn = set_turn_aside();
    try {
        acquire(lock, me, 1, pinned, refusable);
    } catch (...) {
        take_turn_back_at_once(turn);
        throw;
    }
    try {
        take_turn_back(turn);
    } catch (...) {
        release(lock, me, pinned);
        throw;
    }
}

// A pending call: raises the error kept by raise_later.
int raise_kept(void *kept) {
    auto *error = static_cast<std::array<PyObject *, 3> *>(kept);
    PyErr_Restore((*error)[0], (*error)[1], (*error)[2]);
    delete error;
    return -1;
}

// The error set now is raised again at the main thread's next check of its
// signals, where a signal handler's error would have been raised: for an
// error that a handler raised where it cannot be thrown (in a destructor).
// Only the main thread runs signal handlers, and only it runs pending calls.
void raise_later() {
    auto *error = new std::array<PyObject *, 3>{};
    PyErr_Fetch(&(*error)[0], &(*error)[1], &(*error)[2]);
    if (Py_AddPendingCall(raise_kept, error) == 0) return;
    PyErr_Restore((*error)[0], (*error)[1], (*error)[2]);
    delete error;
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace

OutsideHold::OutsideHold(std::size_t what) : what_(what) { t_outside_holds.push_back(what_); }

OutsideHold::~OutsideHold() {
    const auto found = std::find(t_outside_holds.rbegin(), t_outside_holds.rend(), what_);
    if (found != t_outside_holds.rend()) t_outside_holds.erase(std::next(found).base());
}

OutsideWait::OutsideWait(std::size_t what) {
    std::lock_guard<std::mutex> guard(*g_outside_mutex);
    (*g_outside_waits)[std::this_thread::get_id()] = what;
}

OutsideWait::~OutsideWait() {
    std::lock_guard<std::mutex> guard(*g_outside_mutex);
    g_outside_waits->erase(std::this_thread::get_id());
}

const char *Refused::what() const noexcept {
    return "another thread has the instance and waits for a file or folder that this thread holds: not waited for";
}

InstanceLock::InstanceLock(py::handle instance, Hold hold)
    : lock_(lock_of(instance)), pinned_(hold == Hold::whole) {
    watch_forks();
    const std::thread::id me = std::this_thread::get_id();
    if (!lock_->try_acquire(me, 1, pinned_)) {
        // Code run while this thread holds a file or folder (a signal
        // handler's) may not wait for a holder that waits for it.
        const bool refusable = !t_outside_holds.empty();
        if (refusable && waits_for_mine(lock_->holder())) throw Refused();
        wait_for(*lock_, me, pinned_, refusable);
    }
    if (hold == Hold::pausing) {
        try {
            if (!g_turn->try_acquire(me, 1, false)) wait_for(*g_turn, me, false);
        } catch (...) {
            release(*lock_, me, pinned_);
            throw;
        }
        turn_ = true;
    }
}

InstanceLock::~InstanceLock() {
    const std::thread::id me = std::this_thread::get_id();
    if (turn_) release(*g_turn, me, false);
    release(*lock_, me, pinned_);
}

LockSetAside::LockSetAside(py::handle instance) {
    // Taking it back could wait for a thread that waits for this one.
    if (!t_outside_holds.empty()) return;
    Entry *entry = entry_of(instance);
    if (!entry) return;
    depth_ = entry->lock->release_all(std::this_thread::get_id());
    if (depth_ > 0) {
        lock_ = entry->lock;
        turn_depth_ = set_turn_aside();
    }
}

void LockSetAside::take_back() {
    if (!lock_) return;
    const std::shared_ptr<RecursiveLock> lock = std::move(lock_);  // done, whatever happens
    // The instance's lock before the turn, as an InstanceLock takes them.
    try {
        acquire(*lock, std::this_thread::get_id(), depth_, false);
    } catch (...) {
        owe(*lock, depth_);
        owe(*g_turn, turn_depth_);
        throw;
    }
    take_turn_back(turn_depth_);
}

LockSetAside::~LockSetAside() {
    if (!lock_) return;
    // Reached without take_back: an error of the pause is on its way through
    // the frames below. What is free at once is taken back, the rest is owed.
    if (!lock_->try_acquire(std::this_thread::get_id(), depth_, false)) owe(*lock_, depth_);
    take_turn_back_at_once(turn_depth_);
}

TurnSetAside::TurnSetAside() : depth_(set_turn_aside()), errors_(std::uncaught_exceptions()) {}

void TurnSetAside::take_back() { take_turn_back(std::exchange(depth_, 0)); }

TurnSetAside::~TurnSetAside() {
    if (depth_ == 0) return;
    if (std::uncaught_exceptions() > errors_) {
        take_turn_back_at_once(depth_);
        return;
    }
    try {
        take_turn_back(depth_);
    } catch (py::error_already_set &error) {
        error.restore();
        raise_later();
    }
}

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
