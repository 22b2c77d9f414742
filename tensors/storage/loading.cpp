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
// Every load marks the directory it uses as one of its users
// (extraction_users): a directory is checked for reuse and marked under its
// lock, and an unpacked one carries the mark when it is renamed into place. A
// load that finds the directory put in place by another load meanwhile uses
// that one; one that finds another archive of the same base name put there
// meanwhile takes the name a later load would choose (the suffixed name).
//
// The configuration's values are all converted before any is assigned.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/probe.hpp"
#include "common/host_operators.hpp"
#include "common/closing.hpp"
#include "common/threading.hpp"
#include "siblings/vorlan/configuration.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/progress.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/storage/extraction_users.hpp"
#include "tensors/storage/lmdb_check_core.hpp"
#include "tensors/storage/storage_support.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlan::tensors {
namespace {

constexpr const char *kExtension = ".vortensors";
constexpr const char *kMarker = ".provenance";  // never a sample file or the configuration file
constexpr long long kLargestMarker = 65536;
// Renames of an unpacked directory into place while other processes put the
// same archive there and remove it again.
constexpr int kRenameAttempts = 8;
// Names of the files the storage methods open as LMDB environments.
constexpr const char *kDatabaseEndings[] = {".index", ".tensor", ".tensorfile"};
// A staging directory: "." + extraction name + "." + process id + "." + the
// eight characters mkdtemp adds + ".unpacking".
constexpr const char *kStagingPattern = R"(\..*\.(?P<pid>[1-9][0-9]*)\.[a-z0-9_]{8}\.unpacking)";

// Where an archive came from, as written into its extraction directory.
py::dict provenance(const py::object &archive) {
    py::object status = host::import_from("os", "stat")(archive);
    py::dict identity;
    identity["archive"] = host::import_from("os.path", "abspath")(archive);
    identity["size"] = status.attr("st_size");
    identity["mtime_ns"] = status.attr("st_mtime_ns");
    return identity;
}

// A directory whose marker names this archive, a real directory (not a link)
// owned by the current user.
bool reusable(const py::object &directory, const py::dict &identity) {
    py::object lstat = host::import_from("os", "lstat");
    py::object status;
    try {
        status = lstat(directory);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
    if (!args::truth(host::import_from("stat", "S_ISDIR")(status.attr("st_mode")))) return false;
    if (probe::has_attr(py::module_::import("os"), "getuid") &&
        status.attr("st_uid").cast<long long>() != static_cast<long long>(::getuid())) {
        return false;
    }
    py::object marker = host::import_from("os.path", "join")(directory, kMarker);
    try {
        py::object marker_status = lstat(marker);
        if (!args::truth(host::import_from("stat", "S_ISREG")(marker_status.attr("st_mode"))) ||
            marker_status.attr("st_size").cast<long long>() > kLargestMarker) {
            return false;
        }
        py::object file = host::import_from("builtins", "open")(marker, py::arg("encoding") = "utf-8");
        py::object text = closing(file, [&] { return file.attr("read")(); });
        return host::import_from("json", "loads")(text).equal(identity);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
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
    py::object join = host::import_from("os.path", "join");
    py::object relative = host::import_from("os.path", "relpath");
    py::object fsencode = host::import_from("os", "fsencode");
    for (py::handle level : host::import_from("os", "walk")(directory)) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(level);
        for (py::handle name : entry[2]) {
            if (!database_name(name)) continue;
            py::object path = join(entry[0], name);
            const std::string where = py::bytes(fsencode(path));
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
    py::object normpath = host::import_from("os.path", "normpath");
    py::object stop = normpath(base);
    py::object level = normpath(parent);
    while (!level.equal(stop)) {
        py::object status = host::import_from("os", "lstat")(level);
        const long long mode = status.attr("st_mode").cast<long long>();
        if (!S_ISDIR(mode) || status.attr("st_uid").cast<long long>() != static_cast<long long>(::getuid()) ||
            (mode & 0777) != 0700) {
            throw py::value_error("refused extraction folder: " + std::string(py::str(level)) +
                                  " is not a private folder of this user");
        }
        py::object up = host::import_from("os.path", "dirname")(level);
        if (up.equal(level) || !args::truth(up)) break;
        level = up;
    }
}

// The name an unpacking takes when `taken` holds another archive of the same
// base name: the suffixed name after the plain one, then names with a random
// part, as a load that came later would choose.
py::object next_name(const py::object &taken, const py::object &canonical, const py::object &suffixed) {
    if (taken.equal(canonical)) return suffixed;
    return suffixed + py::str("-") + py::str(host::import_from("secrets", "token_hex")(4));
}

// Unpacks the archive into `directory` through a private staging directory
// beside it, and returns the directory it uses: `directory`, or the next name
// (next_name) when another archive of the same base name was put there
// meanwhile. None when the unpacking failed (nothing is left behind).
// `marked` names the directory in place that holds the mark of `self` from
// the moment it does, also when an error ends the unpacking afterwards, and
// `marked_with` the token of that mark.
py::object unpack_into(py::handle self, const py::object &archive, const py::object &directory,
                       const py::object &canonical, const py::object &suffixed, const py::dict &identity,
                       bool progress, py::object &marked, std::string &marked_with) {
    py::object parent = host::import_from("os.path", "dirname")(directory);
    make_private_directories(parent);
    py::object staging = make_staging_directory(
        args::truth(parent) ? parent : py::str("."),
        py::str(".") + py::str(host::import_from("os.path", "basename")(directory)) + py::str(".") + own_process_id() +
            py::str("."),
        ".unpacking");
    py::object target = directory;
    bool joined = false;
    try {
        py::object unpacked =
            host::call_private(self, kClass, method::kDecompactModel, py::arg("file_path") = archive,
                               py::arg("model_path") = staging, py::arg("progress") = progress);
        if (!args::truth(unpacked) || !args::truth(host::import_from("os.path", "isdir")(staging))) {
            remove_tree_quietly(staging);
            return py::none();
        }
        check_database_files(staging);
        refuse_user_marks(staging);
        py::object json_text = host::import_from("json", "dumps")(identity);
        py::object open = host::import_from("builtins", "open");
        py::object marker =
            open(host::import_from("os.path", "join")(staging, kMarker), "x", py::arg("encoding") = "utf-8");
        closing(marker, [&] { marker.attr("write")(json_text); });
        const std::string staging_mark = put_user_mark(self, staging);
        for (int attempt = 1;; ++attempt) {
            try {
                rename_without_replacing(staging, target);
                marked = target;
                marked_with = staging_mark;
                break;
            } catch (py::error_already_set &error) {
                // Another load put the same archive in place meanwhile: this one
                // joins it; one that its last user removed meanwhile is put
                // again; another archive of the same base name put there
                // meanwhile keeps its name, and this one takes the next.
                if (!error.matches(PyExc_FileExistsError)) throw;
                {
                    const DirectoryLock lock(target);
                    if (lock.held() && !lock.reentered() && reusable(target, identity)) {
                        marked_with = put_user_mark(self, lock, target);
                        marked = target;
                        joined = true;
                        break;
                    }
                }
                if (attempt == kRenameAttempts) throw;
                if (args::truth(host::import_from("os.path", "lexists")(target))) {
                    target = next_name(target, canonical, suffixed);
                }
            }
        }
    } catch (...) {
        remove_tree_quietly(staging);
        throw;
    }
    if (joined) {
        remove_tree_quietly(staging);
        check_database_files(target);
        return target;
    }
    py::list made = made_extraction_directories(self, true);
    if (!made.contains(target)) made.append(target);
    return target;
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
    py::object get = configuration.attr("get");
    Configuration result;

    result.precision = get("precision", py::none());
    if (args::truth(result.precision)) {
        const double value = host::import_from("builtins", "float")(result.precision).cast<double>();
        result.precision = py::float_(value > 0 ? (value < 1.0 ? value : 1.0) : 0.0);
    }
    result.end_tag = args::text(get("end_tag", py::str("")));
    const double delay = host::import_from("builtins", "float")(get("delay", py::float_(0.005))).cast<double>();
    result.delay = py::float_(delay > 0 ? delay : 0.0);
    result.generalization = py::bool_(args::truth(get("generalization", py::bool_(false))));
    try {
        result.generation = host::import_from("builtins", "int")(get("generation", py::int_(3)));
        if (result.generation < py::int_(1)) result.generation = py::int_(1);
    } catch (py::error_already_set &error) {
        if (caught(error)) result.generation = py::int_(3);
    }
    try {
        result.network = host::import_from("builtins", "list")(get("vorlan_configuration", py::list()));
    } catch (py::error_already_set &error) {
        if (caught(error)) result.network = py::list();
    }
    result.add_hidden_layer = py::none();
    if (py::len(result.network) > 0) {
        try {
            result.add_hidden_layer =
                py::bool_(args::truth(host::item(result.network, network_configuration::kLastEntry)));
        } catch (py::error_already_set &error) {
            if (caught(error)) result.add_hidden_layer = py::bool_(false);
        }
    }
    return result;
}

// What a load changes of the instance before it assigns the configuration,
// as it stood before the load. Attributes that were missing stay null.
struct Earlier {
    py::object model_path, directory, loaded, token;
};

void put_back(const Private &state, const char *member, const py::object &value) {
    if (value) {
        state.set(member, value);
    } else if (state.has(member)) {
        py::delattr(state.self(), state.key(member).c_str());
    }
}

// Runs a step of the putting back: an ordinary error only leaves that step
// undone; an interrupt passes.
template <class Step>
void or_left_undone(Step &&step) {
    try {
        step();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

// A load that an interrupt (an error outside the Exception family) ended puts
// the instance back on the archive it had: its model path, extraction folder
// and loaded flag as they were, the mark it put into a folder in place taken
// out again (`marked`, unless that is the folder it had), the mark it took out
// of the folder it had put back (`left`, under the folder's lock and only
// while the folder still holds that archive), and its token as it was.
// A folder it unpacked stays among the instance's made folders: close removes
// it. The attributes come back first: another interrupt during the marks'
// work leaves the instance whole, with a mark too many or too few.
void put_back_after_interrupt(py::handle self, const Private &state, const Earlier &earlier,
                              const py::object &marked, const py::object &left) {
    or_left_undone([&] { put_back(state, attribute::kModelPath, earlier.model_path); });
    or_left_undone([&] { put_back(state, attribute::kExtractionDirectory, earlier.directory); });
    or_left_undone([&] { put_back(state, attribute::kLoadedModel, earlier.loaded); });
    try {
        if (marked && !(earlier.directory && marked.equal(earlier.directory))) {
            or_left_undone([&] { release_extraction_directory(self, marked, false); });
        }
        if (left && earlier.model_path) {
            or_left_undone([&] {
                const py::dict identity = provenance(earlier.model_path);
                const DirectoryLock lock(left);
                if (lock.held() && !lock.reentered() && reusable(left, identity)) put_user_mark(self, lock, left);
            });
        }
    } catch (...) {
        or_left_undone([&] { put_back(state, attribute::kExtractionUser, earlier.token); });
        throw;
    }
    or_left_undone([&] { put_back(state, attribute::kExtractionUser, earlier.token); });
}

// loadModel; `own`: the kit's own load from inside one of its calls.
py::object load(py::object self, py::object model_path, py::object progress, bool own) {
    // Not inside an answer or a load of the instance in this thread (code a
    // signal handler or a finalizer runs there), but for the kit's own.
    const answering::LoadUnderWay loading(self, own);
    if (loading.refusal()) return report_refusal(self, "loadModel", loading.refusal(), py::bool_(false));
    return guarded(
        self, "loadModel",
        [&]() -> py::object {
            const bool show = progress_wanted(progress);
            const Private state(self, kClass);
            py::object path = host::call_private(self, kClass, method::kFindFile,
                                                 py::arg("data_path") = args::text_strip(model_path),
                                                 py::arg("extension") = kExtension, py::arg("disregard") = py::list());
            path = args::text(path);
            if (!args::truth(path)) path = py::str("model.vortensors");
            if (!args::truth(path.attr("endswith")(kExtension))) path = path + py::str(kExtension);
            if (!args::truth(host::import_from("os.path", "exists")(path))) {
                if (args::truth(state.get(attribute::kShowErrors))) {
                    report::print_line(py::str("The path to the model \"") + path + py::str("\" does not exist."));
                }
                return py::bool_(false);
            }
            // From here until the configuration is assigned, an interrupt
            // leaves the instance on the archive it had.
            const Earlier earlier{state.get(attribute::kModelPath, py::handle()),
                                  state.get(attribute::kExtractionDirectory, py::handle()),
                                  state.get(attribute::kLoadedModel, py::handle()),
                                  state.get(attribute::kExtractionUser, py::handle())};
            py::object marked;  // the folder in place where this load put its mark
            std::string marked_with;  // the token of that mark
            py::object left;  // the folder it had, once this load took its mark out
            std::optional<Configuration> values;
            bool result = false;
            try {
                state.set(attribute::kModelPath, path);

                py::object base_name = host::import_from("os.path", "basename")(path);
                py::object encoded = host::import_from("base64", "b64encode")(base_name.attr("encode")("utf-8"));
                py::object temporary = host::import_from("tempfile", "gettempdir")();
                py::object canonical = host::import_from("os.path", "join")(temporary, encoded.attr("decode")("ascii"));
                py::object parent = host::import_from("os.path", "dirname")(canonical);
                py::object normpath = host::import_from("os.path", "normpath");
                if (!normpath(parent).equal(normpath(temporary))) {
                    make_private_directories(parent);
                    check_prefix_folders(parent, temporary);
                }
                remove_stale_entries(parent, kStagingPattern, true);
                remove_stale_entries(host::import_from("os.path", "dirname")(path), kPackingPattern, false);
                const py::dict identity = provenance(path);
                const std::string digest =
                    py::str(host::import_from("hashlib", "sha256")(
                                host::import_from("json", "dumps")(identity).attr("encode")("utf-8"))
                                .attr("hexdigest")());
                py::object suffixed =
                    canonical + py::str("-") + py::str(digest).attr("__getitem__")(py::slice(0, 16, 1));

                py::object directory = py::none();
                bool extract = true;
                for (const py::object &candidate : {canonical, suffixed}) {
                    {
                        // Checked and marked under the directory's lock: a user that
                        // removes it waits, or has removed it already.
                        const DirectoryLock lock(candidate);
                        if (lock.held() && !lock.reentered() && reusable(candidate, identity)) {
                            marked_with = put_user_mark(self, lock, candidate);
                            marked = candidate;
                            directory = candidate;
                            extract = false;
                            break;
                        }
                    }
                    if (!args::truth(host::import_from("os.path", "lexists")(candidate))) {
                        directory = candidate;
                        break;
                    }
                }
                if (directory.is_none()) directory = next_name(suffixed, canonical, suffixed);
                py::object previous = state.get(attribute::kExtractionDirectory);
                state.set(attribute::kExtractionDirectory, directory);
                // The directory of the model loaded before is left on disk, to its other users.
                if (PyUnicode_Check(previous.ptr()) && args::truth(previous) && previous.not_equal(directory)) {
                    try {
                        if (release_extraction_directory(self, previous, false)) left = previous;
                    } catch (py::error_already_set &error) {
                        if (!error.matches(PyExc_Exception)) throw;  // a mark that stays only keeps a folder longer
                    }
                }

                if (extract) {
                    py::object used =
                        unpack_into(self, path, directory, canonical, suffixed, identity, show, marked, marked_with);
                    if (used.is_none()) {
                        state.set(attribute::kLoadedModel, py::bool_(false));
                        return py::bool_(false);
                    }
                    if (used.not_equal(directory)) {
                        directory = used;
                        state.set(attribute::kExtractionDirectory, directory);
                    }
                }
                if (!extract) check_database_files(directory);
                result = args::truth(host::import_from("os.path", "isdir")(directory));

                py::object configuration = host::call_private(
                    self, kClass, method::kLoadTensorsDictionary,
                    py::arg("tensors_path") = host::import_from("os.path", "join")(directory, "configuration.json"));
                if (args::truth(configuration)) {
                    try {
                        values = convert(configuration);
                    } catch (...) {
                        state.set(attribute::kLoadedModel, py::bool_(false));
                        throw;
                    }
                }
                if (marked) keep_user_mark(self, marked, marked_with);
            } catch (py::error_already_set &error) {
                if (error.matches(PyExc_Exception)) throw;
                put_back_after_interrupt(self, state, earlier, marked, left);
                throw;
            }
            if (values) {
                py::setattr(self, "precision", values->precision);
                py::setattr(self, "end_tag", values->end_tag);
                py::setattr(self, "delay", values->delay);
                py::setattr(self, "generalization", values->generalization);
                state.set(attribute::kGeneration, values->generation);
                state.set(attribute::kVorlanConfiguration, values->network);
                if (!values->add_hidden_layer.is_none()) {
                    state.set(attribute::kAddHiddenLayer, values->add_hidden_layer);
                }
            }
            state.set(attribute::kLoadedModel, py::bool_(result));
            return py::bool_(result);
        },
        [&] {
            try {
                Private(self, kClass).set(attribute::kLoadedModel, py::bool_(false));
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
            }
            return py::bool_(false);
        });
}

}  // namespace

py::object load_model(py::object self, py::object model_path, py::object progress) {
    return load(std::move(self), std::move(model_path), std::move(progress), false);
}

py::object load_for_the_kit(py::object self, py::object model_path, py::object progress) {
    py::object bound = host::private_method(self, kClass, "loadModel");
    if (host::is_own_method(bound, self, kClass, "loadModel")) {
        const threading::InstanceLock held(self);  // this thread's already: taken again at once
        return load(self, model_path, progress, true);
    }
    const answering::OwnLoad marked(self);
    return bound(py::arg("model_path") = model_path, py::arg("progress") = progress);
}

}  // namespace vorlan::tensors
