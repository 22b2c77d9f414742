// Saving: the training work directory is packed into "<name>.vortensors",
// numbered when versions of the name exist, and then removed.
//
// The archive is packed into a temporary file beside its final name first;
// only a complete archive is moved into place, after the numbered renames,
// and no rename or move ever lands on an existing entry: a taken number is
// passed over for the next free one. A number that another save to the same
// path takes, or a version it renames, between the listing and the renames
// makes the versions listed and numbered again. A failed save renames
// nothing and leaves no file behind; with nothing trained it removes nothing
// either. The temporary name carries the process id: temporary archives that
// a process of this user left behind when it died are removed at the next
// save.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/storage/storage_support.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlan::tensors {
namespace {

constexpr const char *kExtension = ".vortensors";
// Numberings of one save while other saves to the same path change the versions.
constexpr int kNumberingAttempts = 64;

bool ascii_digits(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Names are compared as their UTF-8 bytes with surrogates passed through, so
// a name the file system holds in another encoding (listed with surrogate
// escapes) is compared like any other and comes back unchanged.
py::str name_text(const std::string &bytes) {
    return host::steal<py::str>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass"));
}

struct Version {
    std::string name;
    long long number;  // 1 for the version without a number
};

std::string padded(long long number, size_t width) {
    std::string digits = std::to_string(number);
    return digits.size() < width ? std::string(width - digits.size(), '0') + digits : digits;
}

class Numbering {
public:
    // The versions of `path`'s stem in its directory, in listing order.
    explicit Numbering(const py::object &path) {
        py::object pure = host::import_from("pathlib", "PurePath")(path);
        numbered_ = py::str(pure.attr("suffix")).equal(py::str(kExtension));
        if (!numbered_) return;
        stem_ = args::utf8(pure.attr("stem"));
        directory_ = pure.attr("parent");
        list();
    }

    bool numbered() const { return numbered_; }

    // Lists the versions again, after another save changed them meanwhile.
    // The renames made so far stay, and undo() still puts them back.
    void list() {
        listing_.clear();
        versions_.clear();
        const std::string extension = kExtension;
        for (py::handle entry : host::import_from("os", "listdir")(directory_)) {
            const std::string name = args::utf8(entry);
            listing_.push_back(name);
            if (name.size() < stem_.size() + extension.size() || name.compare(0, stem_.size(), stem_) != 0 ||
                name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
                continue;
            }
            const std::string middle = name.substr(stem_.size(), name.size() - stem_.size() - extension.size());
            if (middle.empty()) {
                versions_.push_back({name, 1});
            } else if (middle[0] == '-' && ascii_digits(middle.substr(1)) && middle.size() <= 19) {
                versions_.push_back({name, std::stoll(middle.substr(1))});
            }
        }
    }

    // Renames the versions into the scheme of the new count and returns the
    // path for the new archive.
    py::object apply(const py::object &path) {
        if (!numbered_ || versions_.empty()) return path;
        const long long count = static_cast<long long>(versions_.size());
        long long next = count + 1;
        const size_t width = std::to_string(next).size();
        std::vector<std::string> occupied = listing_;
        for (const Version &version : versions_) {
            std::string target;
            if (count == 1) {
                target = stem_ + "-1" + kExtension;
            } else if (width > 1) {
                target = stem_ + "-" + padded(version.number, width) + kExtension;
            }
            if (target.empty() || target == version.name || taken(occupied, target)) continue;
            rename_without_replacing(place(version.name), place(target));
            renamed_.emplace_back(version.name, target);
            for (std::string &name : occupied) {
                if (name == version.name) name = target;
            }
        }
        while (taken(occupied, stem_ + "-" + padded(next, width) + kExtension)) ++next;
        return place(stem_ + "-" + padded(next, width) + kExtension);
    }

    // Puts the renamed versions back under their former names, as far as it
    // can. Called while the save's error is on its way: an ordinary error of a
    // rename back is dropped; an interrupt raises, after every version had its try.
    void undo() {
        std::optional<py::error_already_set> interrupt;
        for (auto it = renamed_.rbegin(); it != renamed_.rend(); ++it) {
            try {
                rename_without_replacing(place(it->second), place(it->first));
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception) && !interrupt) interrupt.emplace(std::move(error));
            } catch (...) {
            }
        }
        renamed_.clear();
        if (interrupt) throw std::move(*interrupt);
    }

private:
    static bool taken(const std::vector<std::string> &names, const std::string &name) {
        for (const std::string &present : names) {
            if (present == name) return true;
        }
        return false;
    }

    py::object place(const std::string &name) const {
        return args::text(directory_.attr("__truediv__")(name_text(name)));
    }

    bool numbered_ = false;
    std::string stem_;
    py::object directory_;
    std::vector<std::string> listing_;
    std::vector<Version> versions_;
    std::vector<std::pair<std::string, std::string>> renamed_;
};

// A rename that found its target taken or its source gone: another save to
// the same path changed the versions meanwhile.
bool changed_meanwhile(py::error_already_set &error) {
    return error.matches(PyExc_FileExistsError) || error.matches(PyExc_FileNotFoundError);
}

void remove_quietly(const py::object &path) {
    try {
        if (args::truth(host::import_from("os.path", "lexists")(path))) host::import_from("os", "remove")(path);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

py::object save_model(py::object self, py::object model_path, py::object progress) {
    // Not inside an answer or a load of the instance in this thread (code a
    // signal handler or a finalizer runs there).
    if (const char *why = answering::storage_refusal(self)) {
        return report_refusal(self, "saveModel", why, py::bool_(false));
    }
    return guarded(
        self, "saveModel",
        [&]() -> py::object {
            py::object path = args::text_strip(model_path);
            const py::object show = args::is_number(progress) ? py::bool_(args::truth(progress)) : py::bool_(true);
            const Private state(self, kClass);
            if (!args::truth(state.get(attribute::kAdjustedModel))) return py::bool_(false);
            py::object work = state.get(attribute::kFilesPath);
            if (!args::truth(args::text_strip(work)) || !args::truth(host::import_from("os.path", "isdir")(work))) {
                return py::bool_(false);
            }

            // A model whose datasets gave no pair is saved all the same (its
            // configuration is its whole content), with one report that says so.
            py::object join = host::import_from("os.path", "join");
            if (!args::truth(host::import_from("os.path", "lexists")(join(work, "inputs", "v.index")))) {
                report_problem(self, "saveModel",
                               py::str("the model holds no prompt and answer pair: no dataset it was trained on "
                                       "gave one, so the archive will answer nothing"));
            }

            if (!args::truth(path)) path = py::str("model.vortensors");
            if (!args::truth(path.attr("endswith")(kExtension))) path = path + py::str(kExtension);
            py::object parent = host::import_from("os.path", "dirname")(path);
            if (args::truth(parent)) host::import_from("os", "makedirs")(parent, py::arg("exist_ok") = true);

            Numbering numbering(path);
            if (!numbering.numbered() && args::truth(host::import_from("os.path", "lexists")(path))) {
                raise_os_error(EEXIST, path);
            }
            // The temporary name ends in ".model", which takes the same header
            // as the final ".vortensors" name, and is hidden from the finder.
            const py::object folder = args::truth(parent) ? parent : py::str(".");
            remove_stale_entries(folder, kPackingPattern, false);
            py::object temporary = host::import_from("os.path", "join")(
                folder, py::str(".{}.{}.{}.model")
                            .format(host::import_from("os.path", "basename")(path), own_process_id(),
                                    host::import_from("secrets", "token_hex")(6)));
            try {
                py::object packed = host::call_private(self, kClass, method::kCompactModel, work, temporary, show);
                if (!args::truth(packed)) {
                    remove_quietly(temporary);
                    return py::bool_(false);
                }
                Numbering fresh(path);  // the directory as it is now the archive exists
                try {
                    for (int attempt = 1;; ++attempt) {
                        // Another save to this path may take the chosen number,
                        // or rename a version, between the listing and the
                        // renames: the versions are then listed and numbered again.
                        try {
                            py::object final_path = fresh.apply(path);
                            rename_without_replacing(temporary, final_path);
                            break;
                        } catch (py::error_already_set &error) {
                            if (!fresh.numbered() || attempt == kNumberingAttempts || !changed_meanwhile(error)) throw;
                        }
                        fresh.list();
                    }
                } catch (...) {
                    fresh.undo();
                    throw;
                }
            } catch (...) {
                remove_quietly(temporary);
                throw;
            }
            return host::call_private(self, kClass, method::kDeleteDirectory, work);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::tensors
