// Construction of VorlanTensors, the hand-off of hidden layers to the core
// network object, and the removal of the instance's temporary directories.
#include "common/args.hpp"
#include "common/held_items.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/module.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/storage/extraction_users.hpp"
#include "tensors/storage/storage_support.hpp"
#include "tensors/storage/work_directories.hpp"

#include <string>

namespace vorlan::tensors {
namespace {

// "vorlan._constants" for "_constants": the sibling in the package of this module.
std::string sibling(const char *name) {
    return package_name().empty() ? std::string(name) : package_name() + "." + name;
}

bool flag(py::handle value, bool fallback) { return args::is_number(value) ? args::truth(value) : fallback; }

// Process-wide quieting, made at every construction. Every import comes before
// the first setting, so without python-dotenv none of them is made; a setting
// that fails skips the ones after it. Nothing here may stop the construction.
void quiet_the_process() {
    try {
        py::object simplefilter = host::import_from("warnings", "simplefilter");
        py::object filterwarnings = host::import_from("warnings", "filterwarnings");
        py::object get_logger = host::import_from("logging", "getLogger");
        py::object error_level = host::import_from("logging", "ERROR");
        py::object disable = host::import_from("logging", "disable");
        py::object critical = host::import_from("logging", "CRITICAL");
        py::object environ = host::import_from("os", "environ");
        py::object load_dotenv = host::import_from("dotenv", "load_dotenv");

        simplefilter("ignore");
        filterwarnings("ignore");
        filterwarnings("ignore", py::arg("category") = py::handle(PyExc_UserWarning),
                       py::arg("module") = "torch.distributed");
        get_logger("torch.distributed.elastic.multiprocessing.redirects").attr("setLevel")(error_level);
        environ["DISABLE_MODEL_SOURCE_CHECK"] = "True";
        load_dotenv();
        disable(critical);
    } catch (...) {
        report::current_error();  // an interrupt passes; other failures end the settings
    }
}

py::dict new_answer_record() {
    py::dict record;
    record["answer"] = "";
    record["answer_for_files"] = "";
    record["files"] = py::list();
    record["sources"] = py::list();
    record["javascript_charts"] = py::list();
    record["artifacts"] = py::list();
    record["next_token"] = "";
    record["str_cost"] = "0.0000000000";
    record["tool_call"] = py::list();
    return record;
}

}  // namespace

py::object construct(py::object self, py::object architecture, py::object fx, py::object show_errors,
                     py::object display_error_point) {
    guarded(
        self, "__init__",
        [&] {
            const py::str network_architecture = args::text_lower_strip(architecture);
            const bool network_fx = !flag(fx, true);
            const Private state(self, kClass);
            state.set(attribute::kShowErrors, py::bool_(flag(show_errors, true)));
            state.set(attribute::kDisplayErrorPoint, py::bool_(flag(display_error_point, false)));

            quiet_the_process();

            py::object print_exc = host::import_from("traceback", "print_exc");
            py::object constants = host::import_from(sibling("_constants"), "constants");
            py::object network_class = host::import_from(sibling("_vorlan_"), "Vorlan");

            state.set(attribute::kPrintExc, print_exc);
            state.set(attribute::kConstants, constants);
            state.set(attribute::kFilesPath, py::str(""));
            state.set(attribute::kModelPath, py::str(""));
            py::setattr(self, "end_tag", py::str(""));
            py::setattr(self, "precision", py::none());
            py::setattr(self, "delay", py::float_(0.005));
            py::setattr(self, "generalization", py::bool_(false));
            state.set(attribute::kGeneration, py::int_(3));
            state.set(attribute::kAdjustedModel, py::bool_(false));
            state.set(attribute::kExtractionDirectory, py::str(""));
            state.set(attribute::kLoadedModel, py::bool_(false));

            // The network gets the negation of the normalised fx.
            state.set(attribute::kVorlan, network_class(py::arg("architecture") = network_architecture,
                                                        py::arg("fx") = py::bool_(network_fx)));
            state.set(attribute::kVorlanConfiguration, py::list());
            state.set(attribute::kAddHiddenLayer, py::bool_(false));
            state.set(attribute::kOutput, new_answer_record());
            state.set(attribute::kDisregard, py::list());
        },
        [] {});
    return py::none();
}

// Unlike the other methods, a failure here is always printed, without a
// traceback, and a failing print reaches the caller.
py::object add_hidden_layer(py::object self, py::object num_neurons) {
    const Private state(self, kClass);
    try {
        py::object network = state.get(attribute::kVorlan);
        py::object result = network.attr("addHiddenLayer")(py::arg("num_neurons") = num_neurons);
        state.set(attribute::kAddHiddenLayer, result);
        return state.get(attribute::kAddHiddenLayer);
    } catch (...) {
        py::error_already_set error = report::current_error();
        const py::str prefix(std::string("ERROR in ") + kClass + ".addHiddenLayer: ");
        host::import_from("builtins", "print")(prefix + args::text(error.value()));
    }
    return py::bool_(false);
}

// Removes the training work directory, the extraction directory and the other
// extraction directories this instance made (never the loaded model's own
// path; an extraction directory only when no other live user answers from
// it) and tells whether the first two are gone. The attributes keep their
// paths; the instance forgets its extraction token with its marks, so an
// answer after close unpacks neither the archive again nor another archive of
// its folder.
py::object close(py::object self) {
    return guarded(
        self, "close",
        [&]() -> py::object {
            py::object exists = host::import_from("os.path", "exists");
            py::object rmtree = tree_removal();
            const Private state(self, kClass);
            const py::object token = state.get(attribute::kExtractionUser, py::none());
            for (const char *member : {attribute::kFilesPath, attribute::kExtractionDirectory}) {
                if (args::truth(state.get(member).attr("strip")()) && args::truth(exists(state.get(member))) &&
                    state.get(member).not_equal(state.get(attribute::kModelPath))) {
                    if (member == attribute::kFilesPath) {
                        rmtree(state.get(member));
                    } else {
                        release_extraction_directory(self, state.get(member), true);
                    }
                }
            }
            // The folder made for the work directory goes with it once empty.
            if (args::truth(state.get(attribute::kFilesPath).attr("strip")()) && !args::truth(exists(state.get(attribute::kFilesPath)))) {
                remove_made_work_parent(self, state.get(attribute::kFilesPath));
            }
            // Extraction directories of earlier loads of this instance go too.
            py::object made = made_extraction_directories(self, false);
            if (!made.is_none()) {
                py::list kept;
                // The entries as they stood: Python code run by the walk may change the list.
                for (py::handle item : held_items(made)) {
                    py::object directory = py::reinterpret_borrow<py::object>(item);
                    if (args::truth(args::text_strip(directory)) && args::truth(exists(directory)) &&
                        directory.not_equal(state.get(attribute::kModelPath))) {
                        release_extraction_directory(self, directory, true);
                    }
                    if (args::truth(exists(directory))) kept.append(directory);
                }
                made.attr("clear")();
                made.attr("extend")(kept);
            }
            // Its marks are gone: an answer after close puts no folder in place, its own or another archive's.
            forget_extraction_user(self, token);
            if (args::truth(exists(state.get(attribute::kFilesPath)))) return py::bool_(false);
            return py::bool_(!args::truth(exists(state.get(attribute::kExtractionDirectory))));
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::tensors
