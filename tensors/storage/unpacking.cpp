// Unpacking a model archive: the gzip stream starts at the first 1F 8B of the
// file (whatever header precedes it) and holds a tar that is extracted into
// the destination directory.
//
// Archives are outside input. The whole stream is read once before anything
// is written, and every member is vetted: a plain name below the destination
// (not absolute, no ".."), a regular file, a directory, or a link that stays
// inside the destination; devices, pipes and other kinds refuse the archive,
// as do a name that appears twice, a total of file sizes above
// kMaxExtractedBytes and an extended header (long name, pax records) above
// kLargestExtendedHeader. The extraction
// itself vets each member again against what is on disk by then.
#include "common/args.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/siblings.hpp"
#include "common/closing.hpp"
#include "tensors/core/error_report.hpp"
#include "tensors/core/methods.hpp"
#include "tensors/storage/storage_support.hpp"
#include "tensors/ingestion/dataset_progress.hpp"

#include <string>

namespace vorlan::tensors {
namespace {

constexpr long long kSearchChunk = 1048576;                 // 1 MiB
constexpr long long kMaxExtractedBytes = 64LL << 30;        // 64 GiB of member content
// The tar reader holds a whole extended header (long names, pax records) in
// memory before any member is seen; the packer's own are a few hundred bytes.
constexpr long long kLargestExtendedHeader = 1048576;       // 1 MiB

[[noreturn]] void refuse(const py::object &member, const char *why) {
    throw py::value_error("refused archive member \"" + std::string(args::text(member.attr("name"))) + "\": " + why);
}

// True when the relative path `text` (components separated by "/") stays
// below its base: not absolute and with no ".." component.
bool stays_below(const py::object &text) {
    const py::module_ os = py::module_::import("os");
    if (!args::truth(text)) return true;
    if (args::truth(os.attr("path").attr("isabs")(text)) || args::truth(text.attr("startswith")("/")) ||
        args::truth(text.attr("startswith")("\\"))) {
        return false;
    }
    py::object normal = text.attr("replace")("\\", "/");
    for (py::handle part : normal.attr("split")("/")) {
        if (py::str(part).equal(py::str(".."))) return false;
    }
    return true;
}

class Vetting {
public:
    // Checks one member by its header alone.
    void check(const py::object &member) {
        py::object name = member.attr("name");
        if (!stays_below(name)) refuse(member, "its path leaves the destination");
        // A model directory lists each file once; repeated names would let a
        // few compressed bytes stand for any number of members.
        py::object path = py::module_::import("posixpath").attr("normpath")(name);
        if (names_.contains(path)) refuse(member, "its name appears twice");
        names_.add(path);
        if (args::truth(member.attr("isreg")())) {
            // Compared as the host's integers: a declared size may be negative
            // or far beyond 64 bits, and the reader would skip it blindly.
            py::object size = member.attr("size");
            if (size < py::int_(0)) refuse(member, "its size is negative");
            if (size > py::int_(kMaxExtractedBytes - total_)) {
                refuse(member, "the archive holds more data than may be extracted");
            }
            total_ += size.cast<long long>();
            return;
        }
        if (args::truth(member.attr("isdir")())) return;
        if (args::truth(member.attr("issym")())) {
            py::object target = member.attr("linkname");
            py::object posix = py::module_::import("posixpath");
            if (args::truth(posix.attr("isabs")(target)) || args::truth(target.attr("startswith")("\\"))) {
                refuse(member, "its link points to an absolute path");
            }
            if (!stays_below(posix.attr("normpath")(posix.attr("join")(posix.attr("dirname")(name), target)))) {
                refuse(member, "its link points outside the destination");
            }
            return;
        }
        if (args::truth(member.attr("islnk")())) {
            py::object target = member.attr("linkname");
            py::object posix = py::module_::import("posixpath");
            if (args::truth(posix.attr("isabs")(target)) || !stays_below(posix.attr("normpath")(target))) {
                refuse(member, "its link points outside the destination");
            }
            return;
        }
        refuse(member, "it is a device, a pipe or another special file");
    }

    // Checks a member against the destination as it is on disk now, so that
    // links extracted earlier cannot carry a later member out of it.
    void check_on_disk(const py::object &member, const py::object &destination) {
        check(member);
        const py::module_ os = py::module_::import("os");
        py::object os_path = os.attr("path");
        py::object root = os_path.attr("realpath")(destination);
        auto inside = [&](const py::object &path) {
            py::object real = os_path.attr("realpath")(path);
            return real.equal(root) || args::truth(real.attr("startswith")(root + py::str(os.attr("sep"))));
        };
        py::object name = member.attr("name");
        py::object target = os_path.attr("join")(destination, name);
        if (!inside(target)) refuse(member, "its path leaves the destination");
        if (args::truth(member.attr("issym")())) {
            py::object link = os_path.attr("join")(os_path.attr("dirname")(target), member.attr("linkname"));
            if (!inside(link)) refuse(member, "its link points outside the destination");
        } else if (args::truth(member.attr("islnk")())) {
            if (!inside(os_path.attr("join")(destination, member.attr("linkname")))) {
                refuse(member, "its link points outside the destination");
            }
        }
    }

private:
    long long total_ = 0;
    py::set names_;
};

// The stream reader keeps every header it has read; the ones already vetted
// are let go so that memory does not grow with the number of members.
void forget_members(const py::object &tar) { tar.attr("members").attr("clear")(); }

// The offset of the first 1F 8B in the file, or -1. Chunks overlap by one
// byte so a marker across a chunk boundary is found.
long long marker_offset(const py::object &path, long long size) {
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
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

// Processes one header as the tar reader does, after refusing an extended
// header whose declared size the reader would have to hold in memory.
py::object process_member(py::object info, py::object tar) {
    const py::module_ tarfile = py::module_::import("tarfile");
    py::object type = info.attr("type");
    bool extended = false;
    for (const char *kind : {"XHDTYPE", "XGLTYPE", "SOLARIS_XHDTYPE", "GNUTYPE_LONGNAME", "GNUTYPE_LONGLINK"}) {
        if (py::hasattr(tarfile, kind) && type.equal(tarfile.attr(kind))) extended = true;
    }
    py::object size = info.attr("size");
    if (extended && (size < py::int_(0) || size > py::int_(kLargestExtendedHeader))) {
        throw py::value_error("refused archive: an extended header declares " + std::string(args::text(size)) +
                              " bytes");
    }
    return tarfile.attr("TarInfo").attr("_proc_member")(info, tar);
}

// tarfile.TarInfo whose headers are processed by process_member; the reader
// makes every later header of the stream with the same class.
py::object vetted_header_class() {
    py::object base = import_from("tarfile", "TarInfo");
    py::dict members;
    members["__module__"] = py::str(module_qualname());
    members["__qualname__"] = py::str("VettedTarInfo");
    members["__slots__"] = py::tuple();
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type("VettedTarInfo", py::make_tuple(base), members);
    py::setattr(cls, "_proc_member",
                py::cpp_function(&process_member, py::name("_proc_member"), py::is_method(cls), py::arg("tarfile")));
    return cls;
}

py::object open_stream(const py::object &file) {
    return import_from("tarfile", "open")(py::arg("fileobj") = file, py::arg("mode") = "r|gz",
                                          py::arg("tarinfo") = vetted_header_class());
}

void vet_archive(const py::object &path, long long offset) {
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    closing(file, [&] {
        file.attr("seek")(offset);
        py::object tar = open_stream(file);
        Vetting vetting;
        for (py::handle member : tar) {
            vetting.check(py::reinterpret_borrow<py::object>(member));
            forget_members(tar);
        }
        tar.attr("close")();
    });
}

void extract_archive(const py::object &path, long long offset, const py::object &destination, const py::object &bar) {
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    closing(file, [&] {
        file.attr("seek")(offset);
        py::object source = bar.is_none() ? file : progress_file_wrapper_class()(file, bar);
        py::object tar = open_stream(source);
        const bool filters = probe::has_attr(py::module_::import("tarfile"), "data_filter");
        Vetting vetting;
        for (py::handle item : tar) {
            py::object member = py::reinterpret_borrow<py::object>(item);
            vetting.check_on_disk(member, destination);
            if (filters) {
                tar.attr("extract")(member, py::arg("path") = destination, py::arg("filter") = "data");
            } else {
                tar.attr("extract")(member, py::arg("path") = destination);
            }
            forget_members(tar);
        }
        tar.attr("close")();
    });
}

}  // namespace

py::object decompact_model(py::object self, py::object file_path, py::object model_path, py::object progress) {
    return guarded(
        self, "__decompact_model",
        [&]() -> py::object {
            const py::str archive = args::text_strip(file_path);
            const py::str destination = args::text_strip(model_path);
            const bool show = dataset::progress_wanted(progress);
            py::object os_path = py::module_::import("os").attr("path");
            if (!args::truth(os_path.attr("exists")(archive))) return py::bool_(false);
            make_private_directories(destination);
            if (!args::truth(os_path.attr("isfile")(archive)) && !args::truth(os_path.attr("isdir")(archive))) {
                throw py::value_error("not a regular file: " + std::string(archive));
            }
            const long long size = os_path.attr("getsize")(archive).cast<long long>();
            const long long offset = marker_offset(archive, size);
            if (offset < 0) return py::bool_(false);

            vet_archive(archive, offset);
            py::object bar = show ? byte_progress_bar(py::int_(size - offset), "Decoding") : py::none();
            extract_archive(archive, offset, destination, bar);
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
