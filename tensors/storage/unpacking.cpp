// Unpacking a model archive: the gzip stream starts at the first 1F 8B of the
// file (whatever header precedes it) and holds a tar that is extracted into
// the destination directory.
//
// Archives are outside input. The whole stream is read once before anything
// is written, and every member is vetted: a plain name below the destination
// (not absolute, no ".."), a regular file or a directory; links, sparse
// members, devices, pipes and other kinds refuse the archive, as do a name
// that appears twice, an extended header (long name, pax records) above
// kLargestExtendedHeader and a total of file sizes above what may be
// extracted: kMaxExtractedBytes, kContentRatio times the compressed stream
// (at least kSmallestContentCap), and the free space of the destination less
// kSpaceMargin. So do more than kMostMembers members, more than
// kMostExtendedInARow extended headers before a member, and a member path
// longer than kLongestPath bytes or deeper than kDeepestPath levels. The
// extraction writes each member itself, below an open descriptor of the
// destination: every directory on a member's path is opened without following
// a link, and every file is created new (O_EXCL, O_NOFOLLOW), so no link,
// wherever it came from, carries a member out of the destination.
#include "common/args.hpp"
#include "common/module.hpp"
#include "common/host_operators.hpp"
#include "common/closing.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/progress.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/storage/storage_support.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorlan::tensors {
namespace {

constexpr long long kSearchChunk = 1048576;                 // 1 MiB
constexpr long long kMaxExtractedBytes = 64LL << 30;        // 64 GiB of member content
// Member content may be this many times the compressed stream, and always at
// least kSmallestContentCap. Packed models measured 39 to 72 times smaller,
// and 113 when every sample file holds a single sample (LMDB pages and lock
// files nearly empty); gzip itself reaches about 1000 on filler.
constexpr long long kContentRatio = 200;
constexpr long long kSmallestContentCap = 64LL << 20;       // 64 MiB
// Left free on the destination's file system after the content, counted with
// each file rounded up to kBlock.
constexpr long long kSpaceMargin = 32LL << 20;              // 32 MiB
constexpr long long kBlock = 4096;
// The tar reader holds a whole extended header (long names, pax records) in
// memory and parses it before any member is seen, in time that grows faster
// than its size; the packer's own are a few hundred bytes.
constexpr long long kLargestExtendedHeader = 8192;          // 8 KiB
constexpr long long kCopyChunk = 1048576;                   // 1 MiB
// A model packs two members for each sample file and nine others. Sample
// files are named by the mean of their keys, so their number follows the
// spread of those means, not the number of pairs: models of 100, 1,000,
// 10,000 and 100,000 pairs measured 155, 337, 401 and 449 members. Every
// member costs an inode and a file creation however small it is, and the
// reader takes about 40 microseconds a header, so the bound also bounds the
// time a refusal takes.
constexpr long long kMostMembers = 100000;
// Extended headers (pax records, long names) make no member: a member of the
// packer has at most one, and no more than kMostExtendedInARow may precede
// one, so the member bound bounds the headers too.
constexpr long long kMostExtendedInARow = 2;
// Member paths: the packer's own are a sample file or a dictionary file one
// folder down, at most 2 levels and about 20 bytes.
constexpr long long kDeepestPath = 32;                      // levels
constexpr long long kLongestPath = 3072;                    // bytes, leaving room for the destination in a path

[[noreturn]] void refuse(const py::object &member, const char *why) {
    throw py::value_error("refused archive member \"" + std::string(args::text(member.attr("name"))) + "\": " + why);
}

// True when the relative path `text` (components separated by "/") stays
// below its base: not absolute and with no ".." component.
bool stays_below(const py::object &text) {
    if (!args::truth(text)) return true;
    if (args::truth(host::import_from("os.path", "isabs")(text)) || args::truth(text.attr("startswith")("/")) ||
        args::truth(text.attr("startswith")("\\"))) {
        return false;
    }
    py::object normal = text.attr("replace")("\\", "/");
    for (py::handle part : normal.attr("split")("/")) {
        if (py::str(part).equal(py::str(".."))) return false;
    }
    return true;
}

// The levels of the relative path `name` ("/"-separated, empty and "." parts
// not counted).
long long path_depth(const std::string &name) {
    long long depth = 0;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const size_t length = end - start;
        if (length > 0 && !(length == 1 && name[start] == '.')) ++depth;
        start = end + 1;
    }
    return depth;
}

// How much member content an archive may put on disk.
struct Limits {
    long long content;  // kMaxExtractedBytes, bounded by the ratio to the compressed stream
    long long space;    // the destination's free space less kSpaceMargin
};

class Vetting {
public:
    explicit Vetting(const Limits &limits) : limits_(limits) {}

    // Checks one member by its header alone.
    void check(const py::object &member) {
        if (++members_ > kMostMembers) {
            throw py::value_error("refused archive: it holds more than " + std::to_string(kMostMembers) + " members");
        }
        py::object name = member.attr("name");
        const std::string bytes = py::bytes(host::import_from("os", "fsencode")(name));
        if (static_cast<long long>(bytes.size()) > kLongestPath) {
            throw py::value_error("refused archive: a member path is longer than " + std::to_string(kLongestPath) +
                                  " bytes");
        }
        if (path_depth(bytes) > kDeepestPath) {
            throw py::value_error("refused archive: a member path is deeper than " + std::to_string(kDeepestPath) +
                                  " levels");
        }
        if (!stays_below(name)) refuse(member, "its path leaves the destination");
        // A model directory lists each file once; repeated names would let a
        // few compressed bytes stand for any number of members.
        py::object path = host::import_from("posixpath", "normpath")(name);
        if (names_.contains(path)) refuse(member, "its name appears twice");
        names_.add(path);
        if (args::truth(member.attr("issym")()) || args::truth(member.attr("islnk")())) {
            refuse(member, "it is a link");
        }
        if (args::truth(member.attr("issparse")())) refuse(member, "it is a sparse file");
        if (args::truth(member.attr("isreg")())) {
            // Compared as the host's integers: a declared size may be negative
            // or far beyond 64 bits, and the reader would skip it blindly.
            py::object size = member.attr("size");
            if (size < py::int_(0)) refuse(member, "its size is negative");
            if (size > py::int_(limits_.content - total_)) {
                refuse(member, "the archive holds more data than may be extracted");
            }
            const long long bytes = size.cast<long long>();
            const long long blocks = (bytes + kBlock - 1) / kBlock * kBlock;
            if (blocks > limits_.space - space_) {
                refuse(member, "the archive holds more data than the destination has free space for");
            }
            total_ += bytes;
            space_ += blocks;
            return;
        }
        if (args::truth(member.attr("isdir")())) return;
        refuse(member, "it is a device, a pipe or another special file");
    }

private:
    Limits limits_;
    long long total_ = 0;
    long long space_ = 0;
    long long members_ = 0;
    py::set names_;
};

// The stream reader keeps every header it has read; the ones already vetted
// are let go so that memory does not grow with the number of members.
void forget_members(const py::object &tar) { tar.attr("members").attr("clear")(); }

// The offset of the first 1F 8B in the file, or -1. Chunks overlap by one
// byte so a marker across a chunk boundary is found.
long long marker_offset(const py::object &path, long long size) {
    py::object file = host::import_from("builtins", "open")(path, "rb");
    long long offset = -1;
    closing(file, [&] {
        const py::bytes marker("\x1f\x8b", 2);
        long long position = 0;
        for (;;) {
            file.attr("seek")(position);
            py::bytes chunk = file.attr("read")(kSearchChunk);
            const long long length = static_cast<long long>(py::len(chunk));
            if (length == 0) break;
            const long long found = chunk.attr("find")(marker).cast<long long>();
            if (found >= 0) {
                offset = position + found;
                break;
            }
            // A short read is the end of the file, also of one that shrank
            // since its size was taken.
            if (position + length >= size || length < kSearchChunk) break;
            position += length - 1;
        }
    });
    return offset;
}

// The extended headers read since the last member header of a stream.
struct HeaderCount {
    long long extended_in_a_row = 0;
};

// Processes one header as the tar reader does, after refusing an extended
// header whose declared size the reader would have to hold in memory, a
// sparse member of the old kind, whose map the reader would follow, and
// more than kMostExtendedInARow extended headers before a member.
py::object process_member(py::object info, py::object tar, HeaderCount &count) {
    py::object type = info.attr("type");
    bool extended = false;
    for (const char *kind : {"XHDTYPE", "XGLTYPE", "SOLARIS_XHDTYPE", "GNUTYPE_LONGNAME", "GNUTYPE_LONGLINK"}) {
        py::object known = host::import_from_or("tarfile", kind, py::none());
        if (!known.is_none() && type.equal(known)) extended = true;
    }
    count.extended_in_a_row = extended ? count.extended_in_a_row + 1 : 0;
    if (count.extended_in_a_row > kMostExtendedInARow) {
        throw py::value_error("refused archive: more than " + std::to_string(kMostExtendedInARow) +
                              " extended headers in a row");
    }
    py::object size = info.attr("size");
    if (extended && (size < py::int_(0) || size > py::int_(kLargestExtendedHeader))) {
        throw py::value_error("refused archive: an extended header declares " + std::string(args::text(size)) +
                              " bytes");
    }
    py::object sparse = host::import_from_or("tarfile", "GNUTYPE_SPARSE", py::none());
    if (!sparse.is_none() && type.equal(sparse)) throw py::value_error("refused archive: it holds a sparse member");
    return host::import_from("tarfile", "TarInfo").attr("_proc_member")(info, tar);
}

// Stands for the reader's handling of sparse maps (old GNU headers, pax
// GNU.sparse.* records of every version): a model holds no sparse file, and
// a map may declare any number of regions before any member is seen.
py::object refuse_sparse(py::args) { throw py::value_error("refused archive: it holds a sparse member"); }

// tarfile.TarInfo whose headers are processed by process_member; the reader
// makes every later header of the stream with the same class, so one class
// counts the headers of one stream.
py::object vetted_header_class() {
    py::object base = host::import_from("tarfile", "TarInfo");
    py::dict members;
    members["__module__"] = py::str(module_qualname());
    members["__qualname__"] = py::str("VettedTarInfo");
    members["__slots__"] = py::tuple();
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type("VettedTarInfo", py::make_tuple(base), members);
    auto count = std::make_shared<HeaderCount>();
    py::setattr(cls, "_proc_member",
                py::cpp_function([count](py::object info, py::object tar) { return process_member(info, tar, *count); },
                                 py::name("_proc_member"), py::is_method(cls), py::arg("tarfile")));
    for (const char *name : {"_proc_sparse", "_proc_gnusparse_00", "_proc_gnusparse_01", "_proc_gnusparse_10"}) {
        py::setattr(cls, name, py::cpp_function(&refuse_sparse, py::name(name), py::is_method(cls)));
    }
    return cls;
}

py::object open_stream(const py::object &file) {
    return host::import_from("tarfile", "open")(py::arg("fileobj") = file, py::arg("mode") = "r|gz",
                                                py::arg("tarinfo") = vetted_header_class());
}

void vet_archive(const py::object &path, long long offset, const Limits &limits) {
    py::object file = host::import_from("builtins", "open")(path, "rb");
    closing(file, [&] {
        file.attr("seek")(offset);
        py::object tar = open_stream(file);
        Vetting vetting(limits);
        for (py::handle member : tar) {
            vetting.check(py::reinterpret_borrow<py::object>(member));
            forget_members(tar);
        }
        tar.attr("close")();
    });
}

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Closes now; the error of close(2), if any, as errno.
    int close() {
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// The parts of a member's name as file names: "/"-separated, without empty
// and "." parts (".." was refused by the vetting).
std::vector<std::string> name_parts(const py::object &member) {
    const std::string name = py::bytes(host::import_from("os", "fsencode")(member.attr("name")));
    if (name.find('\0') != std::string::npos) refuse(member, "its name holds a NUL character");
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") refuse(member, "its path leaves the destination");
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// The directory `parts[0..count)` below `root`, each level opened without
// following a link and made (0700) when missing.
Descriptor open_directories(int root, const std::vector<std::string> &parts, size_t count, const py::object &member,
                            const py::object &destination) {
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) raise_os_error(errno, destination);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    auto fail = [&](int error) {
        raise_os_error(error, host::import_from("os.path", "join")(destination, member.attr("name")));
    };
    for (size_t i = 0; i < count; ++i) {
        const char *part = parts[i].c_str();
        int next = ::openat(current.get(), part, kFlags);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), part, 0700) != 0 && errno != EEXIST) fail(errno);
            next = ::openat(current.get(), part, kFlags);
        }
        if (next < 0) {
            const int error = errno;
            if (error == ELOOP || error == ENOTDIR) refuse(member, "its path passes through a link or a file");
            fail(error);
        }
        current = Descriptor(next);
    }
    return current;
}

// The permission bits a member's file gets: no bits above 0755, readable and
// writable by its owner, executable only when the owner may execute it.
mode_t file_mode(const py::object &member) {
    long long mode = 0644;
    try {
        mode = member.attr("mode").cast<long long>();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    } catch (py::cast_error &) {
    }
    mode &= 0755;
    if (!(mode & 0100)) mode &= ~0111LL;
    return static_cast<mode_t>(mode | 0600);
}

// Writes one regular member as a new file below `root`: an entry already at
// its name is removed first (never written through), and the file is created
// with O_EXCL and O_NOFOLLOW.
void write_member(const py::object &tar, const py::object &member, int root, const py::object &destination) {
    const std::vector<std::string> parts = name_parts(member);
    if (parts.empty()) refuse(member, "its name names no file");
    Descriptor directory = open_directories(root, parts, parts.size() - 1, member, destination);
    const py::object target = host::import_from("os.path", "join")(destination, member.attr("name"));
    const char *last = parts.back().c_str();
    if (::unlinkat(directory.get(), last, 0) != 0 && errno != ENOENT) {
        if (errno == EISDIR || errno == EPERM) refuse(member, "its name is taken by a directory");
        raise_os_error(errno, target);
    }
    Descriptor file(::openat(directory.get(), last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) raise_os_error(errno, target);

    py::object source = tar.attr("extractfile")(member);
    closing(source, [&] {
        for (;;) {
            py::bytes chunk = source.attr("read")(kCopyChunk);
            char *data = nullptr;
            Py_ssize_t length = 0;
            if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &length) != 0) throw py::error_already_set();
            if (length == 0) break;
            int failure = 0;
            {
                py::gil_scoped_release unlocked;
                while (length > 0) {
                    const ssize_t written = ::write(file.get(), data, static_cast<size_t>(length));
                    if (written < 0) {
                        if (errno == EINTR) continue;
                        failure = errno;
                        break;
                    }
                    data += written;
                    length -= written;
                }
            }
            if (failure != 0) raise_os_error(failure, target);
        }
    });
    if (::fchmod(file.get(), file_mode(member)) != 0) raise_os_error(errno, target);
    // The member's modification time, as the host's extraction keeps it; a
    // time the system cannot hold leaves the file's own.
    try {
        py::object mtime = member.attr("mtime");
        host::import_from("os", "utime")(file.get(), py::make_tuple(mtime, mtime));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    if (file.close() != 0) raise_os_error(errno, target);
}

void extract_archive(const py::object &path, long long offset, const py::object &destination, const py::object &bar,
                     const Limits &limits) {
    const std::string where = py::bytes(host::import_from("os", "fsencode")(destination));
    Descriptor root(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) raise_os_error(errno, destination);
    py::object file = host::import_from("builtins", "open")(path, "rb");
    closing(file, [&] {
        file.attr("seek")(offset);
        py::object source = bar.is_none() ? file : progress_file_wrapper_class()(file, bar);
        py::object tar = open_stream(source);
        Vetting vetting(limits);
        for (py::handle item : tar) {
            py::object member = py::reinterpret_borrow<py::object>(item);
            vetting.check(member);
            if (args::truth(member.attr("isdir")())) {
                const std::vector<std::string> parts = name_parts(member);
                open_directories(root.get(), parts, parts.size(), member, destination);
            } else {
                write_member(tar, member, root.get(), destination);
            }
            forget_members(tar);
        }
        tar.attr("close")();
    });
}

// The bounds for an archive whose gzip stream has `compressed` bytes,
// extracted into `destination`.
Limits limits_for(long long compressed, const py::object &destination) {
    Limits limits{kMaxExtractedBytes, kMaxExtractedBytes};
    if (compressed < kMaxExtractedBytes / kContentRatio) {
        limits.content = std::max(kSmallestContentCap, compressed * kContentRatio);
    }
    py::object status = host::import_from("os", "statvfs")(destination);
    py::object free = py::int_(status.attr("f_bavail")) * py::int_(status.attr("f_frsize")) - py::int_(kSpaceMargin);
    if (free < py::int_(0)) free = py::int_(0);
    if (free < py::int_(limits.space)) limits.space = free.cast<long long>();
    return limits;
}

}  // namespace

py::object decompact_model(py::object self, py::object file_path, py::object model_path, py::object progress) {
    return guarded(
        self, method::kDecompactModel,
        [&]() -> py::object {
            const py::str archive = args::text_strip(file_path);
            const py::str destination = args::text_strip(model_path);
            const bool show = progress_wanted(progress);
            if (!args::truth(host::import_from("os.path", "exists")(archive))) return py::bool_(false);
            make_private_directories(destination);
            if (!args::truth(host::import_from("os.path", "isfile")(archive)) &&
                !args::truth(host::import_from("os.path", "isdir")(archive))) {
                throw py::value_error("not a regular file: " + std::string(archive));
            }
            const long long size = host::import_from("os.path", "getsize")(archive).cast<long long>();
            const long long offset = marker_offset(archive, size);
            if (offset < 0) return py::bool_(false);

            const Limits limits = limits_for(size - offset, destination);
            vet_archive(archive, offset, limits);
            py::object bar = show ? byte_progress_bar(py::int_(size - offset), "Decoding") : py::none();
            extract_archive(archive, offset, destination, bar, limits);
            if (show) {
                bar.attr("n") = py::int_(size - offset);
                bar.attr("refresh")();
                bar.attr("close")();
            }
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::tensors
