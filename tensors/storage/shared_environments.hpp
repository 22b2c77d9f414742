// The LMDB environments the process has open, one per file:
//
//   py::list keys = environments::reading(path, [&](const py::object &environment) { ... });
//   environments::writing(path, [&] { return open(path, py::arg("lock") = true, ...); },
//                         [&](const py::object &environment) { ... });
//
// LMDB allows one handle of a file per process (the binding refuses a second
// open), so every open of the kit's storage goes through one table keyed by the
// file's identity (device and inode, links followed as lmdb.open follows them).
// Readers of a file share one read-only environment, opened by the first and
// closed by the last; a writer has the file to itself: it waits until no reader
// holds the file, and readers wait while it writes. A thread never waits for
// itself: asking for a file in a way its own hold excludes raises lmdb.Error.
// A file that cannot be identified (missing, or a path that is no text) is
// opened for the one call alone, as before.
//
// Holds last for one read or one write, never across a call: nothing of the
// table outlives the storage method that asked, so closing an instance leaves
// no environment of it open.
#pragma once

#include <pybind11/pybind11.h>

#include "common/threading.hpp"

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <type_traits>

namespace vorlan::tensors::environments {
namespace py = pybind11;

struct Entry;

// How many holds this thread was refused so far because it holds the file
// already in another way (code running inside its own hold, such as a signal
// handler, asked for it): an answering call that meets such a refusal ends
// there, with that one report and the empty answer.
std::size_t refused_in_this_thread();

// Whether such a refusal came since it was made: an answering call's tries
// stop at the first.
class RefusalWatch {
public:
    RefusalWatch() : start_(refused_in_this_thread()) {}
    bool met() const { return refused_in_this_thread() != start_; }

private:
    std::size_t start_;
};

// An answering call's own count of those refusals: what it was when the call
// began comes back when it ends, so that a call made inside another (by a
// signal handler) leaves the other's count as it was.
class RefusalScope {
public:
    RefusalScope();
    ~RefusalScope();
    RefusalScope(const RefusalScope &) = delete;
    RefusalScope &operator=(const RefusalScope &) = delete;

private:
    std::size_t saved_;
};

// One hold of a file's environment. Construct and release with the GIL held.
class Lease {
public:
    // `exclusive`: a writer's hold; `open()` makes the environment when the
    // process has none of the file (for readers: read-only, without a lock file).
    // `identity`: "device:inode" of the file at `path` as the caller has just
    // taken it (stat, links followed), looked up instead of a stat of its own;
    // empty: the hold takes it.
    Lease(const py::object &path, bool exclusive, const std::function<py::object()> &open,
          const std::string &identity = std::string());
    ~Lease();
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    const py::object &environment() const { return environment_; }
    // Gives the hold back; the last holder closes the environment. `quietly`:
    // an ordinary error of that close is dropped (an interrupt passes);
    // otherwise it raises.
    void release(bool quietly);

private:
    std::shared_ptr<Entry> entry_;  // null for a file opened for this hold alone
    std::string key_;
    py::object environment_;
    bool released_ = false;
    // While other threads may wait for this hold: its open or close, a writer's hold.
    std::optional<threading::OutsideHold> outside_;
};

// The read-only environment lmdb.open(path, readonly=True, lock=False,
// subdir=False) gives, looked up at call time.
py::object open_for_reading(const py::object &path);

// body(environment) with a shared read-only hold of the file at `path`; the
// hold is given back however the body ends, as `releasing` closes (a close
// error after success raises, one after a failure is dropped), or as
// `releasing_quietly` closes when `quietly`. `identity`: as for Lease.
template <class Body>
auto reading(const py::object &path, Body &&body, bool quietly = false, const std::string &identity = std::string())
    -> decltype(body(py::object())) {
    Lease lease(path, false, [&] { return open_for_reading(path); }, identity);
    if constexpr (std::is_void_v<decltype(body(py::object()))>) {
        try {
            body(lease.environment());
        } catch (...) {
            lease.release(true);
            throw;
        }
        lease.release(quietly);
    } else {
        auto result = [&] {
            try {
                return body(lease.environment());
            } catch (...) {
                lease.release(true);
                throw;
            }
        }();
        lease.release(quietly);
        return result;
    }
}

// body(environment) with the file at `path` to this thread alone, the
// environment made by `open()` (which may create the file).
template <class Open, class Body>
void writing(const py::object &path, Open &&open, Body &&body) {
    Lease lease(path, true, std::function<py::object()>(open));
    try {
        body(lease.environment());
    } catch (...) {
        lease.release(true);
        throw;
    }
    lease.release(false);
}

}  // namespace vorlan::tensors::environments
