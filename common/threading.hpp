// The kit and the interpreter lock (GIL).
//
// Held: all work on Python objects, which is everything the methods do, and
// module execution. Released by the kit only while a thread waits:
//   - in InstanceLock below, for another thread's storage work;
//   - in py::gil_safe_call_once_and_store, for the thread that is building a
//     once-made object;
//   - in the native folder walks of answering (tensors/inference/directory_walk.cpp),
//     which touch no Python object while they list folders.
// (The host's own functions that the kit calls release it as they do: file
// reads, lmdb, time.sleep, ...). No other native loop releases it: hashing,
// scoring and decompression work on data the call already holds.
//
// Process-wide state, and what guards it (each extension module has its own):
//   - the module record, the module's qualified name (common/module.*) and the
//     transformer modules' pointer to themselves: written only by module
//     execution, under the GIL and the import lock;
//   - once-made host objects: the lazy iterator type (common/lazy.cpp) and the
//     preposition table (tensors/text/normalization.cpp), built through
//     py::gil_safe_call_once_and_store, never destroyed;
//   - the method table (tensors/core/method_table.cpp): plain C++ data built
//     when the library is loaded, no Python code;
//   - the table of instance locks below: read and changed under the GIL only;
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
//   - the fallback counter of the torch network (vorlan_torch): per thread.
// No C++ static initializer runs Python code or waits for the GIL: one that
// did would deadlock against a thread holding the GIL while it waits for the
// static's guard. A once-made host object uses gil_safe_call_once_and_store
// or is made at module execution.
//
// Instance storage: an instance's training work directory, token dictionaries
// (LMDB environments), sample file, archives and extraction directories are
// used by one thread at a time. The methods that write them (the training
// entry points, the dictionary and sample writes, the configuration file,
// saving, loading, closing) hold the instance's recursive lock while they run
// (the wrapped rows of tensors/core/method_table.cpp). Answering and the
// dictionary look-ups read without it; answering takes it only through the
// locked methods it calls, so never across a yield.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

namespace vorlan {
namespace py = pybind11;

namespace threading {

class RecursiveLock;

// Holds `instance`'s storage lock for its lifetime. The lock is recursive per
// thread (methods call each other through the instance) and is waited for
// with the GIL released; a signal handler that raises while the main thread
// waits (KeyboardInterrupt) ends the wait with that error. Construct with the
// GIL held. The lock is kept outside the instance's attributes and lives as
// long as the instance or a holder does.
class InstanceLock {
public:
    explicit InstanceLock(py::handle instance);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

private:
    std::shared_ptr<RecursiveLock> lock_;
};

// Sets `instance`'s lock aside for its lifetime when this thread holds it (at
// whatever depth), so that other threads may take it meanwhile, and takes it
// back, to the same depth, when it ends: a pause inside a locked call (the
// pause between streamed words). Does nothing when this thread does not hold
// the lock. Construct and destroy with the GIL held; the destructor waits
// without the GIL, and a signal that arrives meanwhile is handled by the
// interpreter at its next check.
class LockSetAside {
public:
    explicit LockSetAside(py::handle instance);
    ~LockSetAside();
    LockSetAside(const LockSetAside &) = delete;
    LockSetAside &operator=(const LockSetAside &) = delete;

private:
    std::shared_ptr<RecursiveLock> lock_;
    std::size_t depth_ = 0;
};

// Whether the calling thread is the first that asked this about `instance`
// (true for every thread when the instance cannot be weakly referenced). The
// answer of a thread never changes while the instance lives. Call with the
// GIL held.
bool is_first_user(py::handle instance);

}  // namespace threading
}  // namespace vorlan
