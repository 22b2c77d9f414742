// The model archive: an optional 39-byte text header, then one gzip member
// (level 9) holding a tar of every file below the model directory, in the
// order of a top-down walk. The header is written when the archive's name
// ends with one of the model archive endings. The gzip header stores no file
// name, so an archive packed under a temporary name has the same content.
#include "common/args.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/progress.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/storage/storage_support.hpp"

namespace vorlan::tensors {
namespace {

// These 39 bytes are written unchanged in front of the gzip data when takes_header holds, so a
// reader must skip them before decompressing.
constexpr const char *kHeader = "000x 000x 000x 000x 000x 000x 000x 000x";
constexpr const char *kPatterns[] = {".zorvik",      ".submodel",  ".ZORV",  ".zorvtensor",
                                     ".zorvtensors", ".vortensors", ".model"};

// The suffix test is case-sensitive str.endswith. "out/a.model" takes the header and "out/a.MODEL"
// does not.
bool takes_header(const py::str &path) {
    for (const char *pattern : kPatterns) {
        if (args::truth(path.attr("endswith")(pattern))) return true;
    }
    return false;
}

// The sum of the sizes of the files the packing walk lists.
py::object total_size(const py::object &directory) {
    py::object walk = host::import_from("os", "walk");
    py::object join = host::import_from("os.path", "join");
    py::object size_of = host::import_from("os.path", "getsize");
    py::object total = py::int_(0);
    for (py::handle level : walk(directory)) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(level);
        for (py::handle name : entry[2]) total = total + size_of(join(entry[0], name));
    }
    return total;
}

}  // namespace

// The result is True once the archive is written and False when the model directory is missing.
// The last argument given to guarded makes False.
py::object compact_model(py::object self, py::object model_path, py::object file_path, py::object progress) {
    return guarded(
        self, method::kCompactModel,
        [&]() -> py::object {
            const py::str directory = args::text_strip(model_path);
            const py::str archive = args::text_strip(file_path);
            const bool show = progress_wanted(progress);
            if (!args::truth(host::import_from("os.path", "exists")(directory))) return py::bool_(false);

            py::object parent = host::import_from("os.path", "dirname")(archive);
            // For a bare name such as "model.zorvik", dirname is empty and no directory is made.
            if (args::truth(parent)) host::import_from("os", "makedirs")(parent, py::arg("exist_ok") = true);
            py::object total = total_size(directory);

            py::object bar = py::none(), wrapper = py::none();
            if (show) {
                bar = byte_progress_bar(total, "Coding");
                wrapper = progress_file_wrapper_class();
            }
            py::object open = host::import_from("builtins", "open");
            py::object file = open(args::text(host::import_from("pathlib", "Path")(archive)), "wb");
            releasing(file, "close", [&] {
                if (takes_header(archive)) file.attr("write")(py::bytes(kHeader));
                // filename="" keeps a name out of the gzip header. The gzip data is written
                // through the already open file, after the optional header.
                py::object compressed =
                    host::import_from("gzip", "GzipFile")(py::arg("filename") = "", py::arg("mode") = "wb",
                                                          py::arg("compresslevel") = 9, py::arg("fileobj") = file);
                // The mode "w" gives a plain tar inside the single gzip member.
                py::object tar =
                    host::import_from("tarfile", "open")(py::arg("fileobj") = compressed, py::arg("mode") = "w");
                py::object join = host::import_from("os.path", "join");
                py::object relative = host::import_from("os.path", "relpath");
                for (py::handle level : host::import_from("os", "walk")(directory)) {
                    py::tuple entry = py::reinterpret_borrow<py::tuple>(level);
                    for (py::handle name : entry[2]) {
                        py::object path = join(entry[0], name);
                        py::object member = relative(path, directory);
                        // Without a bar, tar.add does all the work. With a bar, each regular file
                        // is read through the progress wrapper, so the bar moves with the bytes
                        // read.
                        if (!show) {
                            tar.attr("add")(path, py::arg("arcname") = member);
                            continue;
                        }
                        py::object info = tar.attr("gettarinfo")(path, py::arg("arcname") = member);
                        if (info.is_none()) continue;  // a socket: no member, as add() gives none
                        // A member that is not a regular file, such as a symbolic link, is written
                        // as a header alone, with no data to read.
                        if (!args::truth(info.attr("isreg")())) {
                            tar.attr("addfile")(info);
                            continue;
                        }
                        py::object source = open(path, "rb");
                        releasing(source, "close", [&] { tar.attr("addfile")(info, wrapper(source, bar)); });
                    }
                }
                // The tar is closed first so that its end blocks go into the gzip stream. The gzip
                // file is closed next to write its trailer, and only then does releasing close the
                // file.
                tar.attr("close")();
                compressed.attr("close")();
            });
            if (show) {
                // The bar is set to the walk's total so that it ends full, even though members
                // that were not regular files fed no bytes through the wrapper.
                bar.attr("n") = total;
                bar.attr("refresh")();
                bar.attr("close")();
            }
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::tensors
