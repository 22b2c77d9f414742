// The users of an extraction directory. Instances in one or several processes
// that load archives with the same base name share one extraction directory;
// each of them (one instance in one process) keeps a mark inside it,
// ".<process id>.<instance token>.user", while it answers from it. The
// directory is removed only by the user that takes away the last mark of a
// live user: the marks of processes that no longer run count for nothing and
// are removed like the staging directories of dead processes. Marks are put
// and counted under an exclusive lock (flock) on the directory's own
// descriptor, so a load that reuses the directory and a removal never cross:
// a load that waited for a removal finds the directory gone and unpacks again.
// An flock belongs to the open descriptor, which fork() copies into the child:
// the child of a fork closes at once the lock descriptors of the threads it
// lacks (tensors/storage/thread_descriptors.hpp), so a hold or a wait that
// another thread had in progress at the fork ends in the parent as it would
// without the fork, the child waits at most for that hold, and the parent
// never waits for the child. A lock the forking thread itself holds at the
// fork is shared by the parent and the child until both let it go.
// close() forgets the instance's token along with its marks: a folder gone
// after close is not unpacked again by an answer, and no other archive of the
// model's folder is unpacked for it either.
//
//   const DirectoryLock lock(directory);
//   if (lock.held() && reusable(directory)) put_user_mark(self, lock);
//   release_extraction_directory(self, directory, true);   // close
#pragma once

#include <pybind11/pybind11.h>

#include "common/threading.hpp"
#include "tensors/storage/thread_descriptors.hpp"

#include <optional>
#include <string>

#include <sys/types.h>

namespace vorlan::tensors {
namespace py = pybind11;

// A user mark: "." + process id + "." + 16 hex digits + ".user".
constexpr const char *kUserMarkPattern = R"(\.(?P<pid>[1-9][0-9]*)\.[0-9a-f]{16}\.user)";

// An exclusive flock on the directory at `path`, held for the lifetime of the
// object. Held only when `path` is a real directory (not a link) of this user,
// closed to others (mode 0700 or narrower), that could be opened and that is
// still the one at `path` once the lock is taken: one
// put there anew while this waited is locked in turn, one removed leaves it
// not held. The wait releases the interpreter lock; a signal handler that
// raises ends it with that error. A thread that holds the lock already (code
// that runs under it: a signal handler, a host's function) holds it again at
// once, without waiting for itself (reentered()); such a hold never reuses
// the directory for a load: the hold below may be removing it.
class DirectoryLock {
public:
    explicit DirectoryLock(const py::object &path);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;
    bool held() const { return descriptor_.fd() >= 0; }
    int fd() const { return descriptor_.fd(); }
    // A directory is at `path` that could not be opened (no permission, ...)
    // or that is not a private directory of this user.
    bool unopened() const { return unopened_; }
    // Held through another hold of this thread's, not by a lock of its own.
    bool reentered() const { return reentered_; }

private:
    ThreadDescriptor descriptor_;  // open while held
    bool unopened_ = false;
    bool counted_ = false;  // among the calling thread's holds
    bool reentered_ = false;
    std::optional<threading::OutsideHold> outside_;  // while held: others wait for it
    dev_t device_{};
    ino_t inode_{};
};

// Puts the mark of `self` into the locked directory (an existing mark of its
// own is kept); returns the token it is made with.
std::string put_user_mark(py::handle self, const DirectoryLock &lock, const py::object &directory);

// Puts the mark of `self` into `directory`, a private staging directory that
// no other user sees yet; returns the token it is made with.
std::string put_user_mark(py::handle self, const py::object &directory);

// The end of a load that marked `directory` with the token `marked_with`:
// when a close ran inside the load (a signal handler's or a finalizer's, in
// the loading thread) and forgot that token, the load, which ends after it,
// keeps its folder under the token the instance has now (a new one after the
// close) and takes the forgotten mark out, so that the instance's next close
// removes the folder. One look at an attribute otherwise.
void keep_user_mark(py::handle self, const py::object &directory, const std::string &marked_with);

// Refuses an unpacked directory holding an entry named like a user mark: the
// archive's own files never speak for a user.
void refuse_user_marks(const py::object &directory);

// Takes the mark of `self` out of `directory`; with `remove`, then removes the
// directory with its whole tree unless another live user's mark is left in
// it. A path that is not a real directory of its own (a link, a file) is
// removed as before, without marks. Removal errors pass to the caller. True
// when a mark of `self` was in the directory and was taken out.
bool release_extraction_directory(py::handle self, const py::object &directory, bool remove);

// Forgets the token of `self` (close, once its marks are taken out): a load
// after it puts marks under a new token. An instance that had a token keeps
// the empty text in its place until then, the sign that it was closed; one
// that never had one (no load of it put a folder in place) is left as it is,
// and so is one whose token is no longer `started_with`, the token it had when
// the close began (a load ran inside the close: its marks are live).
void forget_extraction_user(py::handle self, const py::object &started_with);

// Whether `self` was closed after a load that put a folder in place, and has
// put none in place since. One look at an attribute of the instance.
bool closed_since_load(py::handle self);

// The extraction directory of the loaded model was removed by hand: loads the
// model archive again, once, with the progress bar off (a load that fails
// leaves the instance as it was and gives the empty answer). Nothing is
// loaded for an instance without a token: one that never put a folder in
// place, or that was closed since.
void restore_vanished_extraction(const py::object &self);

}  // namespace vorlan::tensors
