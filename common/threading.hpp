// The kit and the interpreter lock (GIL).
//
// Held: all work on Python objects, which is everything the methods do, and
// module execution. Released by the kit only while a thread waits:
//   - in InstanceLock and LockSetAside below, for another thread's work on
//     the instance;
//   - in the table of LMDB environments (tensors/storage/shared_environments.cpp),
//     for another thread's open, close or write of the same file;
//   - in the lock of an extraction directory (tensors/storage/extraction_users),
//     for another instance's or process's load or close of that directory;
//   - in the native folder walks of answering (tensors/inference/directory_walk.cpp),
//     which touch no Python object while they list folders;
//   - in the removal of folder trees (tensors/storage/tree_removal_core.cpp),
//     which touches no Python object and takes the lock back every few
//     hundred entries only to let a signal handler run.
// (The host's own functions that the kit calls release it as they do: file
// reads, lmdb, time.sleep, ...). No other native loop releases it: hashing,
// scoring and decompression work on data the call already holds.
//
// Process-wide state, and what guards it (each extension module has its own):
//   - the module record, the module's qualified name (common/module.*) and the
//     transformer modules' pointer to themselves: written only by module
//     execution, under the GIL and the import lock;
//   - once-made host objects: the lazy iterator type (common/lazy.cpp) and the
//     preposition table (tensors/text/normalization.cpp), made when the module
//     is executed, before any of its classes exists, and never destroyed;
//   - the method table (tensors/core/method_table.cpp): plain C++ data built
//     when the library is loaded, no Python code;
//   - the table of instance locks below, with the first thread that asked
//     is_first_user of each instance: read and changed under the GIL only;
//   - the process's answering turn (common/threading.cpp): a lock of plain
//     C++ data, never destroyed, made anew in the child of a fork; and the
//     holds that a thread's frames owe (see LockSetAside): per thread;
//   - what each thread holds that other threads may wait for (database files
//     it opens, closes or writes, extraction folders' locks): per thread;
//     and what each thread waits for of that kind: plain C++ data, never
//     destroyed, under its own mutex, made anew in the child of a fork with
//     only the forking thread's wait (common/threading.cpp, OutsideHold);
//   - the open lock descriptors of extraction directories
//     (tensors/storage/thread_descriptors.cpp): plain C++ data, never
//     destroyed, changed under its own mutex only around one open or close;
//     a fork takes that mutex, and the child closes the descriptors of the
//     threads it lacks (a pthread_atfork handler that touches no Python
//     object), so no flock of another thread lives on in the child;
//   - the table of open LMDB environments, one per file identity (device and
//     inode), shared by readers, held alone by a writer
//     (tensors/storage/shared_environments.cpp): read and changed under the
//     GIL only; waits for an entry happen without the GIL, on a condition
//     whose mutex is held only for a few instructions. A hold lasts one read
//     or one write, never across a call, and a thread asking for a file its
//     own hold excludes is refused instead of waiting for itself. A fork
//     waits (os.register_at_fork) until no other thread is opening, closing
//     or writing a file, and the child keeps the shared environments with
//     the holds of the threads it lacks (the binding's close would wait for
//     their transactions), never closing them there;
//   - the set of instances whose configuration is being reloaded
//     (tensors/storage/storage_support.cpp): under the GIL, and used only
//     while the instance's lock is held;
//   - the sample-reading scope (tensors/inference/sample_reading.cpp): per call;
//   - the synonym table decoded once (tensors/text/synonyms.cpp), kept with the
//     exact table object it came from: read and replaced under the GIL only,
//     never destroyed;
//   - the archive walks of answering (tensors/inference/directory_walk.cpp):
//     the archives found below a folder tree with the status of every folder
//     listed, reused only while each folder is unchanged; read and changed
//     under the GIL only;
//   - the fallback counter of the torch network (vorlan_torch): per thread;
//   - the tables of the sample record check
//     (tensors/storage/sample_record_check_core.cpp): plain C++ data, per
//     thread, used by one check at a time.
// No C++ static initializer runs Python code or waits for the GIL: one that
// did would deadlock against a thread holding the GIL while it waits for the
// static's guard. A once-made host object is made at module execution, not
// on first use: its making may run Python code (a signal handler, a
// finalizer), and a kit call made there would wait for its own thread.
//
// One instance, many threads. An instance does one thing at a time: its
// storage methods (the training entry points, the dictionary and sample
// writes, the configuration file, saving, loading, closing) and its answering
// methods (inference, predict, __insertion, __inference) hold the instance's
// recursive lock while they run (the locked rows of
// tensors/core/method_table.cpp). So a load, close, fit or save asked while
// other threads answer waits for the answer in progress, which completes on
// the model it started with, and the answers after it wait for the change and
// run on the new model; an answer that loads another archive of the folder
// (the other-archives walk) does so inside its own turn. The lock is never
// held across a yield: __inference hands out its word stream unstarted, and a
// word stream sets the lock aside (LockSetAside) while it pauses between
// words, also inside inference with force_result, so streamed answers pause
// side by side. Each thread's calls get their own answers: the first thread
// that answers with an instance writes the instance's answer record, every
// other thread's call a record of its own (tensors/inference/answer_record.cpp).
// Being recursive, the lock lets in code that runs inside a call of the same
// thread (a signal handler, a finalizer): its answer, load, fit or save of an
// instance whose answer or load that thread has under way is refused instead
// (tensors/inference/answer_record.cpp), since both would move the instance
// through its folder's archives at once; its close goes through (a load that
// such a close interrupted keeps its folder under the instance's new token:
// tensors/storage/extraction_users.hpp).
// Answers of separate instances take turns too: an answering hold also takes
// the process's answering turn (one recursive lock for the whole process),
// which is set aside whenever the answer waits (for an instance's lock, in a
// pause between streamed words, for a web request or read, for a database
// file another thread opens or writes, for an extraction folder's lock), so
// that no thread waits for anything while it holds the turn. The instances'
// locks and the turn are handed over in the order they were asked for: a
// release hands the lock straight to the first thread in line, and a thread
// that asks again gets in line behind those already waiting; only a thread
// that ends a hold while others wait may take the lock back within 0.1 ms,
// once, which halves the switches between threads when many keep asking.
// So a streamed answer that takes its lock and turn back after a pause waits
// for at most two answers of each thread ahead of it, however many threads
// keep asking. Every wait for either lets the main thread's signal handlers
// run (every 50 ms), with the thread's place in line stepped aside meanwhile:
// a handler may use the kit (ask, stream, close the instance the thread waits
// for), waiting in line like any other thread instead of behind its own
// thread's place, and the lock is never handed to a thread that runs a
// handler, so no handler's wait holds up the lock's next holder. A
// handler that raises while a hold set aside is taken back leaves the frames
// below owing it: their releases of it do nothing while its error unwinds
// them (common/threading.cpp keeps what each thread owes). The child of a
// fork keeps only the forking thread, so there every other thread's hold of
// the turn, of the instances' locks and of the extraction directories' locks,
// and its place in line, is given up
// (a pthread_atfork handler that touches no Python object). The interpreter
// lock allows no two answers to compute at once anyway; without the turn,
// every release of the interpreter lock inside the lmdb binding (each
// transaction and open) hands it to another answering thread for a whole
// switch interval, and eight threads with an instance each took 9 to 13
// times as long as the same questions asked one after the other. Storage work
// outside an answer (fit, save, load, close) takes no turn and runs beside
// answers. Separate instances of one archive share its extraction folder and,
// through the table of environments, its open files.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <memory>

namespace vorlan {
namespace py = pybind11;

namespace threading {

class RecursiveLock;

// Holds `instance`'s storage lock for its lifetime, and with a pausing hold
// the answering turn too. The lock is recursive per thread (methods call each
// other through the instance) and is waited for in line with the GIL
// released and the turn set aside; a signal handler that raises while the
// main thread waits (KeyboardInterrupt) ends the wait with that error. A
// release of what this thread's frames owe (see LockSetAside) does nothing.
// Construct with the GIL held. The lock is kept outside the instance's
// attributes and lives as long as the instance or a holder does.
class InstanceLock {
public:
    // `Hold::whole`: held for the whole call (storage work); `Hold::pausing`:
    // may be set aside by a LockSetAside while the call pauses (answering),
    // unless a whole hold of the same thread is also in force.
    enum class Hold { whole, pausing };
    explicit InstanceLock(py::handle instance, Hold hold = Hold::whole);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

private:
    std::shared_ptr<RecursiveLock> lock_;
    bool pinned_;
    bool turn_ = false;  // the answering turn taken with a pausing hold
};

// Sets `instance`'s lock aside when this thread holds it (at whatever depth),
// so that other threads may take it meanwhile, and takes it back, to the same
// depth, in take_back(): a pause inside a locked call (the pause between
// streamed words). The answering turn is set aside and taken back with it.
// Does nothing when this thread does not hold the lock, or holds it for a
// whole call (a pause inside storage work). Construct, take back and destroy
// with the GIL held.
class LockSetAside {
public:
    explicit LockSetAside(py::handle instance);
    // Waits in line, without the GIL, with signal handlers run meanwhile. A
    // handler that raises ends the wait with its error: what was not taken
    // back yet stays owed by the frames below, whose releases of it then do
    // nothing while the error unwinds them.
    void take_back();
    // Without take_back (an error of the pause on its way): takes back only
    // what is free at once, and the rest is owed as above.
    ~LockSetAside();
    LockSetAside(const LockSetAside &) = delete;
    LockSetAside &operator=(const LockSetAside &) = delete;

private:
    std::shared_ptr<RecursiveLock> lock_;
    std::size_t depth_ = 0;
    std::size_t turn_depth_ = 0;
};

// Sets this thread's answering turn aside for its lifetime, when it holds one,
// and takes it back in take_back() or at its end: a wait for the outside
// world inside an answer (a web request or read, a lock of a file). Construct,
// take back and destroy with the GIL held. Taking back waits in line without
// the GIL, with signal handlers run meanwhile; when a handler raises,
// take_back() throws its error, and the destructor, which cannot, has the
// error raised at the main thread's next check of its signals. Either way the
// frames below owe the turn (their releases of it do nothing), and until they
// end they answer without it, which only costs speed. The destructor, reached
// while an error is on its way, takes the turn back only when it is free at
// once, and owes it otherwise.
class TurnSetAside {
public:
    TurnSetAside();
    void take_back();
    ~TurnSetAside();
    TurnSetAside(const TurnSetAside &) = delete;
    TurnSetAside &operator=(const TurnSetAside &) = delete;

private:
    std::size_t depth_ = 0;
    int errors_ = 0;  // errors on their way when set aside
};

// While it lives, the calling thread holds `what` (a number of the kit's own
// choosing, such as a hash of a file's identity), something that other
// threads may wait for while they hold an
// instance's lock: a database file it opens, closes or writes, an extraction
// folder's lock. Code that runs meanwhile in this thread (a signal handler)
// must not wait for that instance: an InstanceLock whose holder waits for
// something this thread holds (see OutsideWait) is refused (Refused), also
// when the holder starts waiting for it while the InstanceLock waits; and a
// LockSetAside sets nothing aside, so that taking the lock back never waits
// for such a thread. Construct and destroy in the same thread.
class OutsideHold {
public:
    explicit OutsideHold(std::size_t what);
    ~OutsideHold();
    OutsideHold(const OutsideHold &) = delete;
    OutsideHold &operator=(const OutsideHold &) = delete;

private:
    std::size_t what_;
};

// While it lives, the calling thread waits for `what`, which another thread
// (or process) may hold as an OutsideHold.
class OutsideWait {
public:
    explicit OutsideWait(std::size_t what);
    ~OutsideWait();
    OutsideWait(const OutsideWait &) = delete;
    OutsideWait &operator=(const OutsideWait &) = delete;
};

// An InstanceLock refused: another thread has the instance and waits for
// something this thread holds (see OutsideHold). Nothing was taken. what()
// says so in a sentence.
class Refused : public std::exception {
public:
    const char *what() const noexcept override;
};

// Whether the calling thread is the first that asked this about `instance`
// (true for every thread when the instance cannot be weakly referenced). The
// answer of a thread never changes while the instance lives. Call with the
// GIL held.
bool is_first_user(py::handle instance);

}  // namespace threading
}  // namespace vorlan
