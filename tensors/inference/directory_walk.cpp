#include "tensors/inference/directory_walk.hpp"

#include "common/host_operators.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <dirent.h>
#include <ctime>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>

namespace vorlan::tensors::walks {
namespace {
namespace py = pybind11;

bool ends_with(const char *name, size_t length, const std::string &ending) {
    return length >= ending.size() && ending.compare(0, ending.size(), name + length - ending.size()) == 0;
}

// os.path.join(folder, name) for a name without separators.
std::string joined(const std::string &folder, const char *name, size_t length) {
    std::string path;
    path.reserve(folder.size() + 1 + length);
    path = folder;
    if (!folder.empty() && folder.back() != '/') path += '/';
    path.append(name, length);
    return path;
}

enum class Kind { directory, regular, other, missing };

// The kind of a folder entry without following links (lstat when the folder
// listing does not tell).
Kind entry_kind(unsigned char type, const std::string &path) {
    switch (type) {
    case DT_DIR: return Kind::directory;
    case DT_REG: return Kind::regular;
    case DT_UNKNOWN: break;
    default: return Kind::other;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return Kind::missing;
    if (S_ISDIR(status.st_mode)) return Kind::directory;
    if (S_ISREG(status.st_mode)) return Kind::regular;
    return Kind::other;
}

// A failure met without the interpreter, raised once it is held again.
struct Failure {
    int error = 0;
    std::string path;
};

[[noreturn]] void raise(const Failure &failure) {
    const py::object name =
        host::steal(PyUnicode_DecodeFSDefaultAndSize(failure.path.data(), static_cast<Py_ssize_t>(failure.path.size())));
    errno = failure.error;  // set after the decoding, which may change it
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// Lists `folder`, calling `visit(name, length, type)` for every entry but "."
// and ".." (type: the listing's d_type); false with `failure` filled when it
// cannot be listed or read.
template <class Visit>
bool list_folder(const std::string &folder, Failure &failure, Visit visit) {
    DIR *listing = ::opendir(folder.c_str());
    if (!listing) {
        failure = {errno, folder};
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) break;
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        visit(name, std::strlen(name), entry->d_type);
    }
    const int error = errno;
    ::closedir(listing);
    if (error) {
        failure = {error, folder};
        return false;
    }
    return true;
}

}  // namespace

void each_regular_file_below(const std::string &root, const std::string &ending,
                             const std::function<void(const std::string &)> &counted) {
    if (root.find('\0') != std::string::npos) throw py::value_error("scandir: embedded null character in path");
    std::vector<std::string> folders{root};
    std::vector<std::string> files;  // of the folder listed last, in listing order
    Failure failure;
    bool failed = false;
    while (!folders.empty() && !failed) {
        files.clear();
        {
            py::gil_scoped_release unlocked;
            const std::string folder = std::move(folders.back());
            folders.pop_back();
            failed = !list_folder(folder, failure, [&](const char *name, size_t length, unsigned char type) {
                const bool wanted = ends_with(name, length, ending);
                if (!wanted && type != DT_DIR && type != DT_UNKNOWN) return;
                std::string path = joined(folder, name, length);
                const Kind kind = entry_kind(type, path);
                if (kind == Kind::directory) {
                    folders.push_back(std::move(path));
                } else if (kind == Kind::regular && wanted) {
                    files.push_back(std::move(path));
                }
            });
        }
        for (const std::string &path : files) counted(path);
    }
    if (failed) raise(failure);
}

namespace {

// A folder of a walk as it was listed: a later entry added, removed or renamed
// in it changes its status-change time, which nothing can set back.
struct FolderStamp {
    std::string path;
    dev_t device;
    ino_t inode;
    long long changed_ns;
};

long long changed_ns(const struct stat &status) {
    return static_cast<long long>(status.st_ctim.tv_sec) * 1000000000LL + status.st_ctim.tv_nsec;
}

bool unchanged(const FolderStamp &folder) {
    struct stat status {};
    return ::stat(folder.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == folder.device &&
           status.st_ino == folder.inode && changed_ns(status) == folder.changed_ns;
}

struct ArchiveWalk {
    std::vector<FolderStamp> folders;
    std::vector<std::vector<std::string>> found;
};

// What earlier walks of a folder tree found, with the folders they listed. A
// walk is taken again unless every folder still has the status it was listed
// with; only walks of folders left alone for kSettled are kept, so that a
// change made in the same clock tick as the listing (the file system keeps
// coarse times) cannot hide behind an equal time. Read and changed under the
// GIL only; at most kWalksKept trees, of at most kFoldersKept folders each.
std::unordered_map<std::string, ArchiveWalk> g_archive_walks;
constexpr long long kSettled = 2000000000LL;  // ns
constexpr size_t kWalksKept = 64;
constexpr size_t kFoldersKept = 4096;

long long now_ns() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

std::vector<std::vector<std::string>> archives_below(const std::string &root, const std::string &ending) {
    const std::string key = root + '\0' + ending;
    std::optional<ArchiveWalk> earlier;
    if (const auto kept = g_archive_walks.find(key); kept != g_archive_walks.end()) earlier = kept->second;

    ArchiveWalk walk;
    bool keep = true;  // false once the walk met what its folders' times do not watch
    Failure failure;
    bool failed = false;
    bool reused = false;
    {
        py::gil_scoped_release unlocked;
        if (earlier) {
            reused = true;
            for (const FolderStamp &folder : earlier->folders) {
                if (!unchanged(folder)) {
                    reused = false;
                    break;
                }
            }
            if (reused) walk = std::move(*earlier);
        }
        const long long started = now_ns();
        struct Folder {
            std::string path;
            std::vector<std::string> parts;
        };
        std::vector<Folder> folders;
        if (!reused) folders.push_back({root, {}});
        while (!folders.empty() && !failed) {
            const Folder folder = std::move(folders.back());
            folders.pop_back();
            struct stat status {};
            if (::stat(folder.path.c_str(), &status) == 0 && changed_ns(status) < started - kSettled) {
                walk.folders.push_back({folder.path, status.st_dev, status.st_ino, changed_ns(status)});
            } else {
                keep = false;
            }
            Failure listing;
            const bool listed =
                list_folder(folder.path, listing, [&](const char *name, size_t length, unsigned char type) {
                    const bool wanted = name[0] != '.' && ends_with(name, length, ending);
                    if (!wanted && type != DT_DIR && type != DT_UNKNOWN) return;
                    const std::string path = joined(folder.path, name, length);
                    const Kind kind = entry_kind(type, path);
                    if (kind != Kind::directory && !wanted) return;
                    std::vector<std::string> parts = folder.parts;
                    parts.emplace_back(name, length);
                    if (kind == Kind::directory) {
                        folders.push_back({path, std::move(parts)});
                        return;
                    }
                    // What a link names may change while its folder stays as it is.
                    if (kind != Kind::regular) keep = false;
                    struct stat status {};
                    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                        walk.found.push_back(std::move(parts));
                    }
                });
            if (!listed) {
                keep = false;
                if (listing.error != EACCES && listing.error != EPERM) {
                    failure = listing;
                    failed = true;
                }
            }
        }
    }
    if (failed) raise(failure);
    if (!reused) {
        if (keep && walk.folders.size() <= kFoldersKept) {
            if (g_archive_walks.size() >= kWalksKept) g_archive_walks.clear();
            g_archive_walks[key] = walk;
        } else {
            g_archive_walks.erase(key);
        }
    }
    return walk.found;
}

}  // namespace vorlan::tensors::walks
