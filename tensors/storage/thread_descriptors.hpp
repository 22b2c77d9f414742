// Descriptors that belong to the thread that opened them.
//
// An flock belongs to the open file, and fork() copies every descriptor into
// the child: a lock that another thread held, or was waiting for, at the fork
// would stay held by the child for as long as the child lives, after the
// parent's thread let it go. The child of a fork keeps only the forking
// thread, so it closes, inside fork() before any other code runs there, the
// descriptors of this kind that the other threads had open. The forking
// thread's own stay open in the child and are closed there by their owners,
// as in the parent (the open file is then shared by the two processes until
// both closed it).
//
// The open descriptors are linked in a process-wide list of plain C++ data,
// never destroyed, each node inside its ThreadDescriptor. Opening and
// linking, and unlinking and closing, happen under one mutex, which a fork
// takes too: no descriptor is half registered in the child. The mutex is held
// only for the open or close call itself; no Python object is touched.
//
//   ThreadDescriptor descriptor;
//   if (descriptor.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0) ::flock(descriptor.fd(), LOCK_EX);
//   descriptor.close();  // or its destructor
#pragma once

#include <pthread.h>

namespace vorlan::tensors {

class ThreadDescriptor {
public:
    ThreadDescriptor() = default;
    ~ThreadDescriptor() { close(); }
    ThreadDescriptor(const ThreadDescriptor &) = delete;
    ThreadDescriptor &operator=(const ThreadDescriptor &) = delete;

    // ::open(path, flags) for the calling thread (a descriptor held before is
    // closed first): the descriptor, or -1 with errno set.
    int open(const char *path, int flags);
    // Closes the descriptor, if one is open.
    void close();
    int fd() const { return fd_; }

private:
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

    int fd_ = -1;
    pthread_t owner_{};
    ThreadDescriptor *previous_ = nullptr;
    ThreadDescriptor *next_ = nullptr;
};

}  // namespace vorlan::tensors
