// The network model file: the parameter dictionary written by the tensor
// library's serialisation and read back into an instance.
#include "vorlan_torch/vorlan_torch.hpp"

#include "common/closing.hpp"
#include "common/files.hpp"

namespace vorlan::torchnet {
namespace {

constexpr const char *kSuffix = ".vorlantorch";
constexpr Py_ssize_t kBlock = 1048576;

struct Target {
    py::str path;
    bool progress = false;
};

Target normalise(py::handle model_path, py::handle progress) {
    Target target;
    target.path = args::text_strip(model_path);
    target.progress = args::is_number(progress) && args::truth(progress);
    if (py::len(target.path) == 0) target.path = py::str("./model.vorlantorch");
    if (!args::truth(target.path.attr("endswith")(kSuffix))) target.path = py::str(add(target.path, py::str(kSuffix)));
    return target;
}

py::object builtin(const char *name) { return host::import_from("builtins", name); }

// A file-like object that writes to the file and advances the bar by the bytes
// written; made anew for every save with progress.
py::object tqdm_writer_class(py::handle scope) {
    py::dict members;
    members["__init__"] = py::cpp_function(
        [](py::object self, py::object file_obj, py::object tqdm_inst) {
            self.attr("_file") = file_obj;
            self.attr("_tqdm") = tqdm_inst;
        },
        py::name("_TqdmWriter_init"), py::is_method(scope), py::arg("file_obj"), py::arg("tqdm_inst"));
    members["write"] = py::cpp_function(
        [](py::object self, py::object data) {
            self.attr("_file").attr("write")(data);
            self.attr("_tqdm").attr("update")(py::len(data));
        },
        py::name("write"), py::is_method(scope), py::arg("data"));
    members["flush"] = py::cpp_function([](py::object self) { self.attr("_file").attr("flush")(); }, py::name("flush"),
                                        py::is_method(scope));
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type("_TqdmWriter", py::make_tuple(builtin("object")), members);
}

py::object byte_bar(const Private &s, py::handle total, const char *description) {
    return s.get("__tqdm")(py::arg("total") = total, py::arg("unit") = "B", py::arg("unit_scale") = true,
                           py::arg("desc") = description);
}

void write_parameters(py::handle self, const Private &s, py::handle parameters, py::handle file, bool progress) {
    py::object save = s.get("__torch_save");
    if (!progress) {
        save(parameters, file);
        return;
    }
    py::object buffer = s.get("__bytes_io")();
    save(parameters, buffer);
    py::object bar = byte_bar(s, buffer.attr("tell")(), "Saving model");
    releasing(bar, "close", [&] { save(parameters, tqdm_writer_class(py::type::of(self))(file, bar)); });
}

// The model file opened for reading, refused unless it is a regular file: a
// FIFO would block for ever and a device could be read without end. The file
// is opened without waiting for a writer and checked on the opened descriptor.
py::object open_regular(py::handle path) {
    const py::int_ flags = py::int_(host::import_from("os", "O_RDONLY")) |
                           py::int_(host::import_from_or("os", "O_NONBLOCK", py::int_(0)));
    py::object descriptor = host::import_from("os", "open")(path, flags);
    try {
        py::object mode = host::import_from("os", "fstat")(descriptor).attr("st_mode");
        if (!args::truth(host::import_from("stat", "S_ISREG")(mode))) {
            throw py::value_error("the model path is not a regular file: " + args::utf8(args::text(path)));
        }
        host::import_from("os", "set_blocking")(descriptor, true);
    } catch (...) {
        attempt([&] { host::import_from("os", "close")(descriptor); });
        throw;
    }
    return builtin("open")(descriptor, "rb");
}

// A model file in the tensor library's zip layout (it starts with a local
// member header, the library's own test) is read only when every member is
// stored as it is. The library writes no other kind, and the load would inflate
// a compressed member whole in memory, at any ratio (a few hundred kilobytes
// give gigabytes of zeros), before anything could look at it. The file is left
// at its start.
void refuse_compressed_members(py::handle file) {
    const bool zip_layout = host::equals(file.attr("read")(4), py::bytes("PK\x03\x04", 4));
    file.attr("seek")(0);
    if (!zip_layout) return;
    py::object archive = host::import_from("zipfile", "ZipFile")(file);
    py::object stored = host::import_from("zipfile", "ZIP_STORED");
    releasing(archive, "close", [&] {
        for (py::handle member : held_items(archive.attr("infolist")())) {
            if (!host::equals(member.attr("compress_type"), stored)) {
                throw py::value_error("the model file holds a compressed member: " +
                                      args::utf8(args::text(member.attr("filename"))));
            }
        }
    });
    file.attr("seek")(0);
}

py::object read_parameters(const Private &s, py::handle path, bool progress) {
    py::object load = s.get("__torch_load");
    py::object device = s.get("__device");
    py::object file = open_regular(path);
    try {
        refuse_compressed_members(file);
    } catch (...) {
        release_quietly(file, "close");
        throw;
    }
    if (!progress) {
        return releasing(file, "close", [&] {
            return load(file, py::arg("map_location") = device, py::arg("weights_only") = true);
        });
    }
    py::object total = s.get("__os_path").attr("getsize")(path);
    py::object buffer = s.get("__bytes_io")();
    releasing(file, "close", [&] {
        py::object bar = byte_bar(s, total, "Loading model");
        releasing(bar, "close", [&] {
            for (;;) {
                py::object block = file.attr("read")(kBlock);
                if (py::len(block) == 0) break;
                buffer.attr("write")(block);
                bar.attr("update")(py::len(block));
            }
        });
    });
    buffer.attr("seek")(0);
    return load(buffer, py::arg("map_location") = device, py::arg("weights_only") = true);
}

}  // namespace

// The file is written beside the target under a temporary name and renamed
// into place only when complete, so a failed save leaves an earlier file intact.
py::object save_model(py::object self, py::object model_path, py::object progress) {
    return guarded(
        self, "saveModel",
        [&]() -> py::object {
            const Private s = state(self);
            const Target target = normalise(model_path, progress);
            // A model that could not be read is never written over a file.
            const ParametersRead read;
            py::object parameters = self.attr("getParameters")();
            if (read.failed()) throw py::value_error("the parameters of the network could not be read");
            files::write_replacing(target.path, true, [&](py::handle file) {
                write_parameters(self, s, parameters, file, target.progress);
            });
            return py::bool_(true);
        },
        [] { return py::bool_(false); });
}

py::object load_model(py::object self, py::object model_path, py::object progress) {
    return guarded(
        self, "loadModel",
        [&]() -> py::object {
            const Private s = state(self);
            const Target target = normalise(model_path, progress);
            if (!args::truth(s.get("__os_path").attr("exists")(target.path))) {
                report::print_line(add(py::str("The model was not found on the path: "), target.path));
                return py::bool_(false);
            }
            py::object parameters = read_parameters(s, target.path, target.progress);
            // Judged before any of it is taken over, so a refused file leaves the network as it was.
            check_stored_tensors(s, parameters);
            if (!args::truth(self.attr("setParameters")(py::arg("state") = parameters))) {
                throw py::value_error("the file does not hold a parameter dictionary that can be taken over: " +
                                      args::utf8(target.path));
            }
            s.set("__load_model", py::bool_(true));
            return s.get("__load_model");
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::torchnet
