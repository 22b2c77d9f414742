// Loading a model archive: the archive is found, unpacked into an extraction
// directory under the system temporary directory (named by the base64 of the
// archive's base name) and its configuration is restored.
//
// An archive is unpacked into a fresh private directory beside the
// extraction directory, which is renamed into place only after a complete,
// vetted extraction; a failed unpacking leaves no directory and loads
// nothing. A provenance marker (archive path, size, modification time),
// written after the extraction, lets a later load reuse the directory: only
// when it matches, and only for a real directory owned by the current user.
// Otherwise the archive is unpacked beside it under a suffixed name.
// Every LMDB data file of the directory, unpacked or reused, is checked before
// anything opens it (lmdb_check_core): a file whose meta pages name pages past
// its end refuses the archive. An extraction name whose base64 holds "/" lies
// below prefix folders; each must be a private folder (0700, not a link) of
// the current user. The staging directories carry the process id, and those
// that a process of this user left behind when it died are removed.
//
// The configuration's values are all converted before any is assigned.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/probe.hpp"
#include "common/siblings.hpp"
#include "common/closing.hpp"
#include "tensors/core/error_report.hpp"
#include "tensors/core/methods.hpp"
#include "tensors/storage/lmdb_check_core.hpp"
#include "tensors/storage/storage_support.hpp"
#include "tensors/ingestion/dataset_progress.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlan::tensors {
namespace {

constexpr const char *kExtension = ".vortensors";
constexpr const char *kMarker = ".provenance";  // never a sample file or the configuration file
constexpr long long kLargestMarker = 65536;
// Names of the files the storage methods open as LMDB environments.
constexpr const char *kDatabaseEndings[] = {".index", ".tensor", ".tensorfile"};
// A staging directory: "." + extraction name + "." + process id + "." + the
// eight characters mkdtemp adds + ".unpacking".
constexpr const char *kStagingPattern = R"(\..*\.(?P<pid>[1-9][0-9]*)\.[a-z0-9_]{8}\.unpacking)";

// Where an archive came from, as written into its extraction directory.
py::dict provenance(const py::object &archive) {
    const py::module_ os = py::module_::import("os");
    py::object status = os.attr("stat")(archive);
    py::dict identity;
    identity["archive"] = os.attr("path").attr("abspath")(archive);
    identity["size"] = status.attr("st_size");
    identity["mtime_ns"] = status.attr("st_mtime_ns");
    return identity;
}

// A directory whose marker names this archive, a real directory (not a link)
// owned by the current user.
bool reusable(const py::object &directory, const py::dict &identity) {
    const py::module_ os = py::module_::import("os");
    const py::module_ stat = py::module_::import("stat");
    py::object status;
    try {
        status = os.attr("lstat")(directory);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
    if (!args::truth(stat.attr("S_ISDIR")(status.attr("st_mode")))) return false;
    if (probe::has_attr(os, "getuid") && status.attr("st_uid").cast<long long>() != static_cast<long long>(::getuid())) {
        return false;
    }
    py::object marker = os.attr("path").attr("join")(directory, kMarker);
    try {
        py::object marker_status = os.attr("lstat")(marker);
        if (!args::truth(stat.attr("S_ISREG")(marker_status.attr("st_mode"))) ||
            marker_status.attr("st_size").cast<long long>() > kLargestMarker) {
            return false;
        }
        py::object file = py::module_::import("builtins").attr("open")(marker, py::arg("encoding") = "utf-8");
        py::object text = closing(file, [&] { return file.attr("read")(); });
        return import_from("json", "loads")(text).equal(identity);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

[[noreturn]] void raise_os_error(int error, const py::object &path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

bool database_name(const py::handle &name) {
    for (const char *ending : kDatabaseEndings) {
        if (args::truth(name.attr("endswith")(ending))) return true;
    }
    return false;
}

// Refuses a model directory holding an LMDB data file that the library could
// not map safely (a link, not a regular file, or pages and values named past
// the file's end: lmdb_check_core).
void check_database_files(const py::object &directory) {
    const py::module_ os = py::module_::import("os");
    py::object join = os.attr("path").attr("join");
    py::object relative = os.attr("path").attr("relpath");
    for (py::handle level : os.attr("walk")(directory)) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(level);
        for (py::handle name : entry[2]) {
            if (!database_name(name)) continue;
            py::object path = join(entry[0], name);
            const std::string where = py::bytes(os.attr("fsencode")(path));
            auto refuse = [&](const std::string &why) {
                throw py::value_error("refused archive: " + std::string(py::str(relative(path, directory))) + " " +
                                      why);
            };
            int fd = ::open(where.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (error == ELOOP) refuse("is a link");
                raise_os_error(error, path);
            }
            struct stat status {};
            int error = 0;
            if (::fstat(fd, &status) != 0) error = errno;
            std::string problem;
            if (error == 0 && S_ISREG(status.st_mode)) {
                auto read = [&](std::uint64_t offset, std::size_t size, std::string &out) {
                    out.resize(size);
                    std::size_t filled = 0;
                    while (filled < size) {
                        const ssize_t got =
                            ::pread(fd, out.data() + filled, size - filled, static_cast<off_t>(offset + filled));
                        if (got < 0 && errno == EINTR) continue;
                        if (got < 0) {
                            error = errno;
                            return false;
                        }
                        if (got == 0) break;
                        filled += static_cast<std::size_t>(got);
                    }
                    out.resize(filled);
                    return true;
                };
                py::gil_scoped_release unlocked;
                problem = storage::lmdb_problem(static_cast<std::uint64_t>(status.st_size), read);
            }
            ::close(fd);
            if (error != 0) raise_os_error(error, path);
            if (!S_ISREG(status.st_mode)) refuse("is not a regular file");
            if (!problem.empty()) refuse("is not an LMDB file that can be read safely: " + problem);
        }
    }
}

// Refuses an extraction directory below a prefix folder (`parent` and its
// ancestors up to `base`, the system temporary directory) that is not a
// private folder of the current user: a link, another user's, or open to
// others.
void check_prefix_folders(const py::object &parent, const py::object &base) {
    const py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object stop = os_path.attr("normpath")(base);
    py::object level = os_path.attr("normpath")(parent);
    while (!level.equal(stop)) {
        py::object status = os.attr("lstat")(level);
        const long long mode = status.attr("st_mode").cast<long long>();
        if (!S_ISDIR(mode) || status.attr("st_uid").cast<long long>() != static_cast<long long>(::getuid()) ||
            (mode & 0777) != 0700) {
            throw py::value_error("refused extraction folder: " + std::string(py::str(level)) +
                                  " is not a private folder of this user");
        }
        py::object up = os_path.attr("dirname")(level);
        if (up.equal(level) || !args::truth(up)) break;
        level = up;
    }
}

void remove_tree_quietly(const py::object &path) {
    try {
        import_from("shutil", "rmtree")(path, py::arg("ignore_errors") = true);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

// Unpacks the archive into `directory` through a private staging directory
// beside it. False when the unpacking failed (nothing is left behind).
bool unpack_into(py::handle self, const py::object &archive, const py::object &directory, const py::dict &identity,
                 bool progress) {
    const py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object parent = os_path.attr("dirname")(directory);
    make_private_directories(parent);
    py::object staging = import_from("tempfile", "mkdtemp")(
        py::arg("prefix") = py::str(".") + py::str(os_path.attr("basename")(directory)) + py::str(".") +
                            own_process_id() + py::str("."),
        py::arg("suffix") = ".unpacking", py::arg("dir") = args::truth(parent) ? parent : py::str("."));
    try {
        py::object unpacked = instance_method(self, "__decompact_model")(
            py::arg("file_path") = archive, py::arg("model_path") = staging, py::arg("progress") = progress);
        if (!args::truth(unpacked) || !args::truth(os_path.attr("isdir")(staging))) {
            remove_tree_quietly(staging);
            return false;
        }
        check_database_files(staging);
        py::object json_text = import_from("json", "dumps")(identity);
        py::object open = py::module_::import("builtins").attr("open");
        py::object marker = open(os_path.attr("join")(staging, kMarker), "x", py::arg("encoding") = "utf-8");
        closing(marker, [&] { marker.attr("write")(json_text); });
        rename_without_replacing(staging, directory);
    } catch (...) {
        remove_tree_quietly(staging);
        throw;
    }
    py::list made = made_extraction_directories(self, true);
    if (!made.contains(directory)) made.append(directory);
    return true;
}

struct Configuration {
    py::object precision, end_tag, delay, generalization, generation, network;
    py::object add_hidden_layer;  // None: keep the instance's value
};

bool caught(py::error_already_set &error) {
    if (!error.matches(PyExc_Exception)) throw;
    return true;
}

// Every value converted; raises for a malformed precision or delay or a
// configuration that is not a mapping.
Configuration convert(const py::object &configuration) {
    const py::module_ builtins = py::module_::import("builtins");
    py::object get = configuration.attr("get");
    Configuration result;

    result.precision = get("precision", py::none());
    if (args::truth(result.precision)) {
        const double value = builtins.attr("float")(result.precision).cast<double>();
        result.precision = py::float_(value > 0 ? (value < 1.0 ? value : 1.0) : 0.0);
    }
    result.end_tag = args::text(get("end_tag", py::str("")));
    const double delay = builtins.attr("float")(get("delay", py::float_(0.005))).cast<double>();
    result.delay = py::float_(delay > 0 ? delay : 0.0);
    result.generalization = py::bool_(args::truth(get("generalization", py::bool_(false))));
    try {
        result.generation = builtins.attr("int")(get("generation", py::int_(3)));
        if (result.generation < py::int_(1)) result.generation = py::int_(1);
    } catch (py::error_already_set &error) {
        if (caught(error)) result.generation = py::int_(3);
    }
    try {
        result.network = builtins.attr("list")(get("vorlan_configuration", py::list()));
    } catch (py::error_already_set &error) {
        if (caught(error)) result.network = py::list();
    }
    result.add_hidden_layer = py::none();
    if (py::len(result.network) > 0) {
        try {
            result.add_hidden_layer = py::bool_(args::truth(result.network[py::int_(-1)]));
        } catch (py::error_already_set &error) {
            if (caught(error)) result.add_hidden_layer = py::bool_(false);
        }
    }
    return result;
}

}  // namespace

py::object load_model(py::object self, py::object model_path, py::object progress) {
    return guarded(
        self, "loadModel",
        [&]() -> py::object {
            const bool show = dataset::progress_wanted(progress);
            const Private state(self, kClass);
            const py::module_ os = py::module_::import("os");
            py::object os_path = os.attr("path");

            py::object path = instance_method(self, "__find_file")(py::arg("data_path") = args::text_strip(model_path),
                                                                   py::arg("extension") = kExtension,
                                                                   py::arg("disregard") = py::list());
            path = args::text(path);
            if (!args::truth(path)) path = py::str("model.vortensors");
            if (!args::truth(path.attr("endswith")(kExtension))) path = path + py::str(kExtension);
            if (!args::truth(os_path.attr("exists")(path))) {
                if (args::truth(state.get("__show_errors"))) {
                    report::print_line(py::str("The path to the model \"") + path + py::str("\" does not exist."));
                }
                return py::bool_(false);
            }
            state.set("__model_path", path);

            py::object base_name = os_path.attr("basename")(path);
            py::object encoded = import_from("base64", "b64encode")(base_name.attr("encode")("utf-8"));
            py::object temporary = import_from("tempfile", "gettempdir")();
            py::object canonical = os_path.attr("join")(temporary, encoded.attr("decode")("ascii"));
            py::object parent = os_path.attr("dirname")(canonical);
            if (!os_path.attr("normpath")(parent).equal(os_path.attr("normpath")(temporary))) {
                make_private_directories(parent);
                check_prefix_folders(parent, temporary);
            }
            remove_stale_entries(parent, kStagingPattern, true);
            remove_stale_entries(os_path.attr("dirname")(path), kPackingPattern, false);
            const py::dict identity = provenance(path);
            const std::string digest = py::str(import_from("hashlib", "sha256")(
                                                   import_from("json", "dumps")(identity).attr("encode")("utf-8"))
                                                   .attr("hexdigest")());
            py::object suffixed = canonical + py::str("-") + py::str(digest).attr("__getitem__")(py::slice(0, 16, 1));

            py::object directory = py::none();
            bool extract = true;
            for (const py::object &candidate : {canonical, suffixed}) {
                if (reusable(candidate, identity)) {
                    directory = candidate;
                    extract = false;
                    break;
                }
                if (!args::truth(os_path.attr("lexists")(candidate))) {
                    directory = candidate;
                    break;
                }
            }
            if (directory.is_none()) {
                directory = suffixed + py::str("-") + py::str(import_from("secrets", "token_hex")(4));
            }
            state.set("__extraction_directory", directory);

            if (extract && !unpack_into(self, path, directory, identity, show)) {
                state.set("__loaded_model", py::bool_(false));
                return py::bool_(false);
            }
            if (!extract) check_database_files(directory);
            const bool result = args::truth(os_path.attr("isdir")(directory));

            py::object configuration = instance_method(self, "__load_tensors_dictionary")(
                py::arg("tensors_path") = os_path.attr("join")(directory, "configuration.json"));
            if (args::truth(configuration)) {
                Configuration values;
                try {
                    values = convert(configuration);
                } catch (...) {
                    state.set("__loaded_model", py::bool_(false));
                    throw;
                }
                py::setattr(self, "precision", values.precision);
                py::setattr(self, "end_tag", values.end_tag);
                py::setattr(self, "delay", values.delay);
                py::setattr(self, "generalization", values.generalization);
                state.set("__generation", values.generation);
                state.set("__vorlan_configuration", values.network);
                if (!values.add_hidden_layer.is_none()) state.set("__add_hidden_layer", values.add_hidden_layer);
            }
            state.set("__loaded_model", py::bool_(result));
            return py::bool_(result);
        },
        [&] {
            try {
                Private(self, kClass).set("__loaded_model", py::bool_(false));
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
            }
            return py::bool_(false);
        });
}

}  // namespace vorlan::tensors
