// The other model archives of the loaded model's folder tree, tried one after
// another when the loaded model has no answer. Tried archive names gather in
// the instance's __disregard until some answer is found.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/siblings.hpp"
#include "tensors/core/error_report.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/inference/sample_reading.hpp"

namespace vorlan::tensors::answering {

bool load_alternative_model(py::object self) {
    const Private state(self, kClass);
    py::object model_path = state.get("__model_path");
    py::object path_object = import_from("pathlib", "Path")(model_path);
    py::object data_path = path_object.attr("parent");
    state.get("__disregard").attr("append")(path_object.attr("name"));

    py::object finder = py::getattr(self, state.key("__find_file").c_str());
    py::object found = finder(py::arg("data_path") = data_path, py::arg("extension") = ".vortensors",
                              py::arg("disregard") = state.get("__disregard"));
    if (!py::isinstance<py::str>(found) || !args::truth(found)) return false;
    if (!args::truth(found.attr("endswith")(".vortensors"))) return false;
    if (!args::truth(import_from("os.path", "isfile")(found))) return false;
    if (found.equal(state.get("__model_path"))) return false;
    // The new archive may be extracted where the one before was.
    forget_outcomes();
    const bool loaded = args::truth(self.attr("loadModel")(py::arg("model_path") = found, py::arg("progress") = false));
    forget_outcomes();
    return loaded;
}

}  // namespace vorlan::tensors::answering
