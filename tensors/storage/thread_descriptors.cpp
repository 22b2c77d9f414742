#include "tensors/storage/thread_descriptors.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace vorlan::tensors {
namespace {

// Constant-initialized: no static initializer runs.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
ThreadDescriptor *g_first = nullptr;  // guarded by g_mutex

struct Guard {
    Guard() { ::pthread_mutex_lock(&g_mutex); }
    ~Guard() { ::pthread_mutex_unlock(&g_mutex); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

}  // namespace

int ThreadDescriptor::open(const char *path, int flags) {
    close();
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
    const Guard guard;
    const int fd = ::open(path, flags);
    if (fd < 0) return -1;  // errno as open left it: unlocking a mutex does not set it
    fd_ = fd;
    owner_ = ::pthread_self();
    previous_ = nullptr;
    next_ = g_first;
    if (g_first != nullptr) g_first->previous_ = this;
    g_first = this;
    return fd;
}

void ThreadDescriptor::close() {
    if (fd_ < 0) return;
    const int saved = errno;
    {
        const Guard guard;
        if (previous_ != nullptr) {
            previous_->next_ = next_;
        } else {
            g_first = next_;
        }
        if (next_ != nullptr) next_->previous_ = previous_;
        previous_ = next_ = nullptr;
        ::close(fd_);
        fd_ = -1;
    }
    errno = saved;
}

// The list stays whole while fork() copies it.
void ThreadDescriptor::before_fork() { ::pthread_mutex_lock(&g_mutex); }

void ThreadDescriptor::after_fork_in_parent() { ::pthread_mutex_unlock(&g_mutex); }

// Inside fork(), in the child, where only the forking thread runs: closes and
// unlinks every other thread's descriptor (close only: async-signal-safe).
// The nodes of the threads that are gone are never touched again.
void ThreadDescriptor::after_fork_in_child() {
    const pthread_t me = ::pthread_self();
    ThreadDescriptor *kept = nullptr;
    for (ThreadDescriptor *node = g_first; node != nullptr;) {
        ThreadDescriptor *next = node->next_;
        if (::pthread_equal(node->owner_, me)) {
            node->previous_ = kept;
            node->next_ = nullptr;
            if (kept != nullptr) {
                kept->next_ = node;
            } else {
                g_first = node;
            }
            kept = node;
        } else {
            ::close(node->fd_);
            node->fd_ = -1;
            node->previous_ = node->next_ = nullptr;
        }
        node = next;
    }
    if (kept == nullptr) g_first = nullptr;
    ::pthread_mutex_unlock(&g_mutex);
}

}  // namespace vorlan::tensors
