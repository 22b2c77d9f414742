// Hidden-layer sizing, the three memory modes of training, and persistence
// through the core network's model file.
#include "seriesnet/seriesnet.hpp"

#include <unordered_set>
#include <vector>

namespace vorlan::series {

namespace {

// A num_neurons structure is walked item by item; past this many items the
// walk is refused instead of running on (shared sub-structures count once per
// branch, so a small object can stand for an enormous tree).
constexpr std::size_t kMaxWalkedItems = 1000000;

// The core network stored by init; each public method below hands its real work to it.
py::object core(py::handle self) { return state(self).get("__Vorlan"); }

}  // namespace

// The numbers are multiplied in the order of a last-in-first-out walk: the
// members of a container are taken from its end, each one's own members before
// the earlier siblings. A container met again below itself (a true cycle) is
// skipped; the same container under two different branches counts twice.
py::object multiply_nested(py::handle items) {
    // Any class registered with collections.abc.Mapping counts as a mapping, and numbers are
    // recognised through numbers.Number. The product starts at the integer 1, so a structure
    // holding no numbers gives 1.
    py::object mapping = host::import_from("collections.abc", "Mapping");
    py::object number = host::import_from("numbers", "Number");
    py::object product = py::int_(1);

    // One container on the walk: a snapshot of its members and the index one past the next member
    // to visit, counting down to 0.
    struct Frame {
        py::object container;
        py::list members;
        Py_ssize_t next;
    };
    std::vector<Frame> frames;
    // Containers on the current branch, by identity. A container leaves the set when its frame is
    // popped, so the same container under a later branch is walked again.
    std::unordered_set<PyObject *> path;
    std::size_t walked = 0;

    auto visit = [&](py::handle item) {
        // Every visited item counts, containers and ignored leaves alike, and the count rises
        // before the item is inspected, so the 1,000,001st item raises.
        if (++walked > kMaxWalkedItems) {
            throw py::value_error("num_neurons holds more than " + std::to_string(kMaxWalkedItems) + " items");
        }
        const bool is_mapping = py::isinstance(item, mapping);
        // Only lists, tuples, sets and frozensets (with their subclasses) and mappings are opened;
        // a string or any other iterable is a leaf.
        const bool is_collection =
            !is_mapping && (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()) || PyAnySet_Check(item.ptr()));
        if (!is_mapping && !is_collection) {
            // bool is a Number subclass but is left out, so True never multiplies. Example: [2,
            // (3, True), {"k": 4}] visits the dict first (4), then 3, then 2, giving 24.
            if (!PyBool_Check(item.ptr()) && py::isinstance(item, number)) {
                product = steal(PyNumber_Multiply(product.ptr(), item.ptr()));
            }
            return;
        }
        // A container already on the current branch is a cycle back to an ancestor and is skipped.
        if (path.count(item.ptr())) return;
        // Members are copied before the walk, so a mapping contributes only its values and the
        // order of a set is its iteration order.
        py::list members = is_mapping ? py::list(item.attr("values")()) : py::list(steal(PySequence_List(item.ptr())));
        path.insert(item.ptr());
        const Py_ssize_t count = static_cast<Py_ssize_t>(members.size());
        // next starts at the member count, so the last member is visited first.
        frames.push_back(Frame{py::reinterpret_borrow<py::object>(item), std::move(members), count});
    };

    visit(items);
    while (!frames.empty()) {
        // An exhausted frame is popped and its container is taken off the path.
        if (frames.back().next == 0) {
            path.erase(frames.back().container.ptr());
            frames.pop_back();
            continue;
        }
        const Py_ssize_t index = --frames.back().next;
        // The member is held as an owned object before visit runs, because visit may push a frame
        // and reallocate the vector behind frames.back().
        py::object member = frames.back().members[index];
        visit(member);
    }
    return product;
}

py::object add_hidden_layer(py::object self, py::object num_neurons) {
    return report::guarded(
        where("addHiddenLayer"), true, false,
        [&]() -> py::object {
            py::object value = num_neurons;
            // Only non-empty exact lists and tuples are flattened; an empty one, a subclass or a
            // dict falls through to the number check and gives size 1.
            if (args::truth(value) && (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()))) {
                value = multiply_nested(value);
            }
            py::object size = py::int_(1);
            if (args::is_number(value)) {
                // Conversion through float then int truncates toward zero: 3.9 gives 3, and 0.5
                // gives 0, which the next line raises to 1.
                size = steal(PyNumber_Long(steal(PyNumber_Float(value.ptr())).ptr()));
                if (PyObject_RichCompareBool(size.ptr(), py::int_(1).ptr(), Py_LT) == 1) size = py::int_(1);
            }
            // Only long_term mode counts memorizations: count += size * max(1, count). From 0, a
            // layer of 3 gives 0 + 3*1 = 3, and then a layer of 2 gives 3 + 2*3 = 9.
            if (equals(self.attr("memory_type"), py::str("long_term"))) {
                const Private s = state(self);
                py::object count = s.get("__memorizations");
                py::object at_least_one = host::import_from("builtins", "max")(1, count);
                s.set("__memorizations",
                      steal(PyNumber_Add(count.ptr(), steal(PyNumber_Multiply(size.ptr(), at_least_one.ptr())).ptr())));
            }
            // The core receives the clamped integer size, not the original structure.
            return core(self).attr("addHiddenLayer")(py::arg("num_neurons") = size);
        },
        [] { return py::bool_(false); });
}

namespace {

// Any memory_type but the two memory modes becomes "without_memory" for good.
py::str memory_mode(py::handle self) {
    py::object mode = self.attr("memory_type");
    for (const char *known : {"short_term", "long_term"}) {
        if (args::truth(mode) && equals(mode, py::str(known))) return py::str(known);
    }
    // The replacement is written back on the instance, so an unknown or falsy mode stays
    // without_memory on every later call.
    self.attr("memory_type") = py::str("without_memory");
    return py::str("without_memory");
}

py::object train_core(py::handle network, py::handle inputs, py::handle outputs, py::handle interaction,
                      py::handle activation_function, py::handle bias, py::handle learning_rate,
                      py::handle stochastic_factor) {
    return network.attr("train")(py::arg("input_layer") = inputs, py::arg("output_layer") = outputs,
                                 py::arg("interaction") = interaction,
                                 py::arg("activation_function") = activation_function, py::arg("bias") = bias,
                                 py::arg("learning_rate") = learning_rate,
                                 py::arg("stochastic_factor") = stochastic_factor);
}

}  // namespace

// Every new memory value is computed before any is stored, so a series that
// fails (empty, unsliceable, unjoinable) leaves the predictor as it was.
py::object train(py::object self, py::object input_layer, py::object interaction, py::object activation_function,
                 py::object bias, py::object learning_rate, py::object stochastic_factor) {
    return report::guarded(
        where("train"), true, false,
        [&]() -> py::object {
            // The mode is settled before the series is read, so memory_type may already have been
            // rewritten when training later fails.
            const py::str mode = memory_mode(self);
            const Private s = state(self);
            py::handle series = input_layer;
            py::object none = py::none();
            py::object all_but_last = py::int_(-1), from_second = py::int_(1);

            if (equals(mode, py::str("long_term"))) {
                // For [a, b, c] the memory is [a, b] and __last_tensor is [c]. The core network is
                // not trained in this mode.
                py::object long_term = slice_of(series, none, all_but_last);
                py::list last = one_element(item_at(series, -1));
                py::object network = core(self);
                s.set("__long_term_memory", long_term);
                s.set("__last_tensor", last);
                network.attr("_set_long_term_memory") = long_term;
                network.attr("_set_last_tensor") = last;
                // A one-element series leaves the memory empty and so returns False, although the
                // empty memory has already been stored.
                return py::bool_(args::truth(long_term) && args::truth(last));
            }

            if (equals(mode, py::str("short_term"))) {
                // For 10 elements quarter is 2, so s2 = series[2:4], s3 = series[4:6] and s4 =
                // series[6:]. Below 4 elements quarter is 0, s2 and s3 are empty, and s4 is the
                // whole series.
                const Py_ssize_t quarter = static_cast<Py_ssize_t>(py::len(series)) / 4;
                py::object q1 = py::int_(quarter), q2 = py::int_(2 * quarter), q3 = py::int_(3 * quarter);
                py::object s2 = slice_of(series, q1, q2), s3 = slice_of(series, q2, q3), s4 = slice_of(series, q3, none);
                // + joins the one-element result lists with the stretches, so each reduction
                // averages a result together with the elements that follow it.
                auto join = [](py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); };
                // Each step averages the previous result with the later stretches.
                py::object r1 = reduce_through(self, series);
                py::object r2 = reduce_through(self, join(join(join(r1, s2), s3), s4));
                py::object r3 = reduce_through(self, join(join(r2, s3), s4));
                py::object r4 = reduce_through(self, join(r3, s4));
                // Reducing the one-element r4 again yields a one-element float32 list.
                py::object middle = reduce_through(self, r4);
                py::list last = one_element(item_at(series, -1));
                // Each element is trained to produce its successor: inputs series[:-1] against
                // outputs series[1:].
                py::object outputs = slice_of(series, from_second, none);
                py::object inputs = slice_of(series, none, all_but_last);
                py::object network = core(self);
                s.set("__middle_tensor", middle);
                s.set("__last_tensor", last);
                network.attr("_set_middle_tensor") = middle;
                network.attr("_set_last_tensor") = last;
                return train_core(network, inputs, outputs, interaction, activation_function, bias, learning_rate,
                                  stochastic_factor);
            }

            py::object outputs = slice_of(series, from_second, none);
            py::object inputs = slice_of(series, none, all_but_last);
            // outputs[-1] is series[-1] when there are at least two elements. For a one-element
            // series outputs is empty, and indexing it fails before anything is stored.
            py::list last = one_element(item_at(outputs, -1));
            py::object network = core(self);
            s.set("__last_tensor", last);
            network.attr("_set_last_tensor") = last;
            return train_core(network, inputs, outputs, interaction, activation_function, bias, learning_rate,
                              stochastic_factor);
        },
        [] { return py::bool_(false); });
}

py::object save_model(py::object self, py::object model_path) {
    return report::guarded(
        where("saveModel"), true, false,
        [&]() -> py::object { return core(self).attr("saveModel")(py::arg("model_path") = model_path); },
        [] { return py::bool_(false); });
}

// The memories are restored from the core network whatever its load returned.
py::object load_model(py::object self, py::object model_path) {
    return report::guarded(
        where("loadModel"), true, false,
        [&]() -> py::object {
            py::object network = core(self);
            // Whatever loadModel returns, even False, is handed back to the caller.
            py::object loaded = network.attr("loadModel")(py::arg("model_path") = model_path);
            const Private s = state(self);
            // Only the three tensors are read back from the core network; __memorizations keeps
            // its current value.
            s.set("__middle_tensor", network.attr("_get_middle_tensor"));
            s.set("__last_tensor", network.attr("_get_last_tensor"));
            s.set("__long_term_memory", network.attr("_get_long_term_memory"));
            return loaded;
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::series
