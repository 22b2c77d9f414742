// The module `_seriesnet`: the VorlanTimeSeries class, its constructor and the
// reduction of a list of series elements to their element-wise mean.
#include "seriesnet/seriesnet.hpp"

#include "common/module.hpp"

namespace vorlan::series {

// train calls this with -1 to take the series' last element.
py::object item_at(py::handle value, Py_ssize_t index) { return host::item(value, index); }

// The slice is built with no step and applied through PyObject_GetItem, so the value's own type
// decides the result: a list gives a list. None at either end leaves that end open, as in
// series[:-1] or series[1:].
py::object slice_of(py::handle value, py::handle start, py::handle stop) {
    py::object range = steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return steal(PyObject_GetItem(value.ptr(), range.ptr()));
}

// train wraps the last series element with this, so __last_tensor is a one-element list and
// predict's first input keeps the shape of one series element.
py::list one_element(py::handle value) {
    py::list result;
    result.append(value);
    return result;
}

// __reduce is reached through the instance under the class's private name rather than by calling
// reduce directly; the array goes by keyword.
py::object reduce_through(py::handle self, py::handle array) {
    return host::call_private(self, kClass, "__reduce", py::arg("array") = array);
}

namespace {

const char *const kDoc =
    "+---------------------------------------------------------------------------+\n"
    "|  _seriesnet: VorlanTimeSeries, a recurrent time-series predictor          |\n"
    "|                                                                           |\n"
    "|  Recognises recurring patterns in sequential data. Its weights are set    |\n"
    "|  in one pass by the core Vorlan network instead of by backpropagation.    |\n"
    "|  It keeps a short-term memory (the middle tensor) and a long-term memory  |\n"
    "|  (the series itself) and projects a series any number of steps ahead.     |\n"
    "+---------------------------------------------------------------------------+";

// The core network class, imported anew at every construction.
py::object core_class() {
    // Inside a package the core module is looked up as the sibling <package>._vorlan_; with an
    // empty package name it is imported as the top-level _vorlan_.
    const std::string module = package_name().empty() ? "_vorlan_" : package_name() + "._vorlan_";
    return host::import_from(module, "Vorlan");
}

void init(py::object self, py::object architecture, py::object fx) {
    report::guarded(
        where("__init__"), true, false,
        [&] {
            py::str name = args::text_lower_strip(architecture);
            // A non-number fx such as None or a string counts as True; a number counts by its
            // truth, so 0 gives False.
            const bool flag = args::is_number(fx) ? args::truth(fx) : true;
            // Each new instance starts in long_term mode; train turns to without_memory only after
            // memory_type has been set to something other than the two memory modes.
            self.attr("memory_type") = py::str("long_term");
            py::object Vorlan = core_class();
            const Private s = state(self);
            s.set("__Vorlan", Vorlan(py::arg("architecture") = name, py::arg("fx") = py::bool_(flag)));
            // Empty lists are falsy, and predict reads a falsy long-term memory or middle tensor
            // as absent; __memorizations grows in addHiddenLayer.
            s.set("__middle_tensor", py::list());
            s.set("__last_tensor", py::list());
            s.set("__long_term_memory", py::list());
            s.set("__memorizations", py::int_(0));
        },
        [] {});
}

// One element of the series' element shape holding the float32 element-wise
// mean over the first dimension, always inside a one-element list.
py::object reduce(py::object self, py::object array) {
    return report::guarded(
        where("__reduce"), true, false,
        [&]() -> py::object {
            // An empty or falsy array gives [] without importing torch.
            if (!args::truth(array)) return py::list();
            py::object tensor = host::import_from("torch", "tensor");
            py::object float32 = host::import_from("torch", "float32");
            // keepdim keeps the first dimension with length 1, so the mean stays wrapped: [[1, 2],
            // [3, 4]] gives [[2.0, 3.0]] and [1, 3] gives [2.0].
            py::object mean = tensor(array, py::arg("dtype") = float32)
                                  .attr("mean")(py::arg("dim") = 0, py::arg("keepdim") = true)
                                  .attr("tolist")();
            // tolist of a zero-dimensional result is a bare number, so any non-list result is
            // wrapped to keep the one-element-list form.
            if (!PyList_Check(mean.ptr())) return one_element(mean);
            return mean;
        },
        [&] { return array; });
}

void define(py::module_ &m) {
    ClassBuilder cls(m, kClass);
    cls.def("__init__", &init, py::arg("architecture") = "multi_layer", py::arg("fx") = true);
    // Registering __reduce as a method is what lets reduce_through and training reach it through
    // the instance.
    cls.def("__reduce", &reduce, py::arg("array") = py::list());
    cls.def("addHiddenLayer", &add_hidden_layer, py::arg("num_neurons") = 1);
    cls.def("train", &train, py::arg("input_layer") = py::list(), py::arg("interaction") = true,
            py::arg("activation_function") = "linear", py::arg("bias") = 0.0, py::arg("learning_rate") = 1.0,
            py::arg("stochastic_factor") = false);
    cls.def("saveModel", &save_model, py::arg("model_path") = "");
    cls.def("loadModel", &load_model, py::arg("model_path") = "");
    // These defaults match the helpers in prediction.cpp: one step, 8 decimal places.
    cls.def("predict", &predict, py::arg("predictions") = 1, py::arg("decimal_places") = 8);
    cls.build();
}

}  // namespace
}  // namespace vorlan::series

VORLAN_MODULE(_seriesnet, vorlan::series::kDoc, vorlan::series::define)
