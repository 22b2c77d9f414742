#include "tensors/storage/tree_removal_core.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace vorlan::storage {
namespace {

constexpr size_t kOpenLevels = 64;
constexpr unsigned kStopInterval = 256;  // entries between two questions to `stop`
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// One directory on the way from the top to the entry being removed.
struct Level {
    std::string name;  // its name in the level above (the top's is empty)
    dev_t device = 0;
    ino_t inode = 0;
    DIR *listing = nullptr;             // closed for the levels between the top and the open window
    std::unordered_set<std::string> kept;  // entries that could not be removed, passed over
};

class Walk {
public:
    Walk(const std::string &top, bool keep_going, const std::function<bool()> &stop)
        : top_(top), keep_going_(keep_going), stop_(stop) {}
    ~Walk() {
        for (Level &level : levels_) {
            if (level.listing) ::closedir(level.listing);
        }
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    TreeRemoval run();

private:
    // The path of levels_[0..count) joined to `name` (if any), for reports.
    std::string path_of(size_t count, const std::string &name = "") const {
        std::string path = top_;
        auto add = [&](const std::string &part) {
            if (path.empty() || path.back() != '/') path += '/';
            path += part;
        };
        for (size_t i = 1; i < count; ++i) add(levels_[i].name);
        if (!name.empty()) add(name);
        return path;
    }
    // Records a failure; true when the walk goes on.
    bool failed(int error, std::string path) {
        if (result_.error == 0) {
            result_.error = error;
            result_.path = std::move(path);
        }
        return keep_going_;
    }
    // Opens `name` below `parent` as a directory; -1 with errno on failure.
    static int open_below(int parent, const std::string &name, struct stat &status) {
        const int fd = ::openat(parent, name.c_str(), kDirectoryFlags);
        if (fd < 0) return -1;
        if (::fstat(fd, &status) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    bool push(int fd, const std::string &name, const struct stat &status);
    bool reopen(size_t index);
    void reopen_parent(size_t index);
    void trim();

    const std::string &top_;
    const bool keep_going_;
    const std::function<bool()> &stop_;
    std::vector<Level> levels_;
    TreeRemoval result_;
};

// Enters the directory open at `fd`; false (the failure recorded) when its
// listing cannot be made.
bool Walk::push(int fd, const std::string &name, const struct stat &status) {
    DIR *listing = ::fdopendir(fd);
    if (!listing) {
        const int error = errno;
        ::close(fd);
        failed(error, path_of(levels_.size(), name));
        return false;
    }
    Level level;
    level.name = name;
    level.device = status.st_dev;
    level.inode = status.st_ino;
    level.listing = listing;
    levels_.push_back(std::move(level));
    trim();
    return true;
}

// Closes the listing just above the window of open levels (the top stays open).
void Walk::trim() {
    if (levels_.size() <= kOpenLevels + 1) return;
    Level &above = levels_[levels_.size() - 1 - kOpenLevels];
    if (above.listing) {
        ::closedir(above.listing);
        above.listing = nullptr;
    }
}

// Opens the closed level above levels_[index] through "..", taken only when it
// is the directory that was entered; otherwise it stays closed for reopen().
// Each level is so opened once on the way up, however deep the tree.
void Walk::reopen_parent(size_t index) {
    Level &parent = levels_[index - 1];
    struct stat status {};
    const int fd = open_below(::dirfd(levels_[index].listing), "..", status);
    if (fd < 0) return;
    if (status.st_dev == parent.device && status.st_ino == parent.inode) parent.listing = ::fdopendir(fd);
    if (!parent.listing) ::close(fd);
}

// Opens levels_[index] again, with the levels between it and the nearest open
// ancestor; those within the window keep their listings. A level that is no
// longer the directory that was entered fails with ESTALE.
bool Walk::reopen(size_t index) {
    size_t open = index;
    while (!levels_[open].listing) --open;  // the top is always open
    int parent = ::dirfd(levels_[open].listing);
    int transient = -1;
    const size_t window = index >= kOpenLevels ? index - kOpenLevels + 1 : 1;
    for (size_t i = open + 1; i <= index; ++i) {
        struct stat status {};
        const int fd = open_below(parent, levels_[i].name, status);
        int error = fd < 0 ? errno : 0;
        if (fd >= 0 && (status.st_dev != levels_[i].device || status.st_ino != levels_[i].inode)) {
            ::close(fd);
            error = ESTALE;
        }
        if (error == 0 && i >= window) {
            levels_[i].listing = ::fdopendir(fd);
            if (!levels_[i].listing) {
                error = errno;
                ::close(fd);
            }
        }
        if (transient >= 0) ::close(transient);
        transient = -1;
        if (error != 0) {
            // The levels from i down cannot be reached: each is passed over.
            for (size_t j = levels_.size(); j > i; --j) {
                if (levels_[j - 1].listing) ::closedir(levels_[j - 1].listing);
            }
            std::string lost = path_of(i + 1);
            std::string name = levels_[i].name;
            levels_.resize(i);
            levels_.back().kept.insert(name);
            return failed(error, std::move(lost));
        }
        if (levels_[i].listing) {
            parent = ::dirfd(levels_[i].listing);
        } else {
            parent = transient = fd;
        }
    }
    if (transient >= 0) ::close(transient);
    return true;
}

TreeRemoval Walk::run() {
    const char *top = top_.c_str();
    struct stat before {};
    if (::lstat(top, &before) != 0) {
        failed(errno, top_);
        return result_;
    }
    if (S_ISLNK(before.st_mode)) {
        // A dangling link fails as opening it does; any other is refused.
        struct stat target {};
        if (::stat(top, &target) != 0) {
            failed(errno, top_);
        } else {
            result_.link = true;
        }
        return result_;
    }
    const int fd = ::open(top, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            result_.link = true;  // a link put in its place since its status was taken
        } else {
            failed(errno, top_);
        }
        return result_;
    }
    struct stat status {};
    int error = ::fstat(fd, &status) != 0 ? errno : 0;
    if (error == 0 && (status.st_dev != before.st_dev || status.st_ino != before.st_ino)) {
        ::close(fd);
        result_.link = true;  // replaced by something else since its status was taken
        return result_;
    }
    if (error == 0 && !S_ISDIR(status.st_mode)) error = ENOTDIR;
    if (error != 0) {
        ::close(fd);
        failed(error, top_);
        return result_;
    }
    if (!push(fd, "", status)) return result_;

    unsigned entries = 0;
    while (!levels_.empty()) {
        if (++entries % kStopInterval == 0 && stop_ && stop_()) {
            result_.stopped = true;
            return result_;
        }
        const size_t index = levels_.size() - 1;
        if (!levels_[index].listing && !reopen(index)) return result_;
        if (levels_.size() - 1 != index) continue;  // the level was lost; its parent goes on
        DIR *listing = levels_[index].listing;
        errno = 0;
        const struct dirent *entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0 && !failed(errno, path_of(index + 1))) return result_;
            // Everything below this level is done: remove it from its parent.
            if (index > 0 && !levels_[index - 1].listing) reopen_parent(index);
            ::closedir(listing);
            const std::string name = levels_[index].name;
            levels_.pop_back();
            if (levels_.empty()) break;
            const size_t parent = levels_.size() - 1;
            if (!levels_[parent].listing && !reopen(parent)) return result_;
            if (levels_.size() - 1 != parent) continue;
            if (::unlinkat(::dirfd(levels_[parent].listing), name.c_str(), AT_REMOVEDIR) != 0) {
                levels_[parent].kept.insert(name);
                if (!failed(errno, path_of(parent + 1, name))) return result_;
            }
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || levels_[index].kept.count(name)) continue;
        const int here = ::dirfd(listing);
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat kind {};
            directory = ::fstatat(here, name.c_str(), &kind, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(kind.st_mode);
        }
        if (!directory) {
            if (::unlinkat(here, name.c_str(), 0) == 0) continue;
            if (errno != EISDIR) {
                levels_[index].kept.insert(name);
                if (!failed(errno, path_of(index + 1, name))) return result_;
                continue;
            }
            // It became a directory since it was listed: entered below.
        }
        struct stat child_status {};
        const int child = open_below(here, name, child_status);
        if (child < 0) {
            int error = errno;
            // No longer a directory (a link or a file put in its place): removed as an entry.
            if ((error == ENOTDIR || error == ELOOP) && ::unlinkat(here, name.c_str(), 0) == 0) continue;
            if (error == ENOTDIR || error == ELOOP) error = errno;
            levels_[index].kept.insert(name);
            if (!failed(error, path_of(index + 1, name))) return result_;
            continue;
        }
        if (!push(child, name, child_status)) {
            levels_[index].kept.insert(name);
            if (!keep_going_) return result_;
        }
    }
    if (::rmdir(top) != 0) failed(errno, top_);
    return result_;
}

}  // namespace

TreeRemoval remove_tree(const std::string &top, bool keep_going, const std::function<bool()> &stop) {
    Walk walk(top, keep_going, stop);
    return walk.run();
}

}  // namespace vorlan::storage
