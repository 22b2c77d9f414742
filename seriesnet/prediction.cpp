// Multi-step prediction: memory continuation when a long-term memory exists,
// otherwise roll-out through the core network pulled toward the middle tensor.
#include "seriesnet/seriesnet.hpp"

#include <climits>

namespace vorlan::series {

namespace {

py::object predictions_of(py::handle value) {
    if (!args::is_number(value)) return py::int_(1);
    py::object steps = steal(PyNumber_Long(steal(PyNumber_Float(value.ptr())).ptr()));
    if (PyObject_RichCompareBool(steps.ptr(), py::int_(1).ptr(), Py_LT) == 1) return py::int_(1);
    return steps;
}

py::object decimal_places_of(py::handle value) {
    if (!args::is_number(value)) return py::int_(8);
    return steal(PyNumber_Long(value.ptr()));
}

void extend(py::list &collected, py::handle output) { collected.attr("extend")(output); }

// Each output is the continuation of the one before, from the last tensor on.
py::list continue_long_term(py::handle np, py::handle self, py::object input_layer, long long steps) {
    const Private s = state(self);
    py::object long_term_memory = s.get("__long_term_memory");
    py::list collected;
    // The memory is only read, so one float64 array of it serves every step.
    py::object memory = np.attr("array")(long_term_memory, py::arg("dtype") = np.attr("float64"));
    for (long long index = 0; index < steps; ++index) {
        py::object divider = py::int_(index + 1);
        py::object inference = continue_memory(np, input_layer, long_term_memory, memory, divider, true);
        if (!PyList_CheckExact(inference.ptr())) inference = one_element(inference);
        input_layer = inference;
        extend(collected, inference);
    }

    // The first m predictions are averaged with the latest m memory entries;
    // predictions without a memory partner pass unchanged.
    py::object count = s.get("__memorizations");
    if (!args::truth(count)) return collected;
    py::object negative = steal(PyNumber_Negative(count.ptr()));
    py::list trimmed(slice_of(py::list(long_term_memory), negative, py::none()));
    py::object head = slice_of(collected, py::none(), count), tail = slice_of(collected, count, py::none());
    const Py_ssize_t total = static_cast<Py_ssize_t>(collected.size());
    const Py_ssize_t kept = std::max<Py_ssize_t>(1, static_cast<Py_ssize_t>(trimmed.size()));
    const Py_ssize_t factor = std::max<Py_ssize_t>(1, (total / kept) / 2);
    py::object partners = steal(PySequence_Repeat(trimmed.ptr(), factor));
    py::list blended = nested_mean(np, head, partners);
    const Py_ssize_t head_size = static_cast<Py_ssize_t>(py::len(head));
    for (Py_ssize_t i = static_cast<Py_ssize_t>(blended.size()); i < head_size; ++i) blended.append(item_at(head, i));
    extend(blended, tail);
    return blended;
}

// Each answer of the core network is the next input; with a middle tensor the
// answer is averaged with it and moved by half the input's offset from it.
py::list roll_out(py::handle np, py::handle self, py::object input_layer, long long steps, py::handle decimals) {
    const Private s = state(self);
    py::list collected;
    for (long long index = 0; index < steps; ++index) {
        py::object variation = py::list();
        if (args::truth(s.get("__middle_tensor"))) {
            py::object offset = np.attr("subtract")(input_layer, s.get("__middle_tensor"));
            variation = steal(PyNumber_TrueDivide(offset.ptr(), py::int_(2).ptr())).attr("tolist")();
        }
        py::object inference = s.get("__Vorlan").attr("predict")(py::arg("input_layer") = input_layer,
                                                                 py::arg("decimal_places") = decimals);
        if (args::truth(inference) && args::truth(variation) && args::truth(s.get("__middle_tensor"))) {
            py::object joined = steal(PyNumber_Add(inference.ptr(), s.get("__middle_tensor").ptr()));
            inference = np.attr("add")(reduce_through(self, joined), variation).attr("tolist")();
        }
        input_layer = inference;
        extend(collected, inference);
    }
    return collected;
}

// Rounded half to even as NumPy does; below one decimal place the values
// become integers, and a value no 64-bit integer holds is refused.
py::object rounded(py::handle np, const py::list &collected, py::handle decimals) {
    py::object values = np.attr("round")(np.attr("array")(collected), decimals);
    if (PyObject_RichCompareBool(decimals.ptr(), py::int_(1).ptr(), Py_LT) != 1) return values.attr("tolist")();
    if (equals(values.attr("dtype").attr("kind"), py::str("f"))) {
        const double low = -9223372036854775808.0, high = 9223372036854775808.0;  // -2**63, 2**63
        const bool finite = args::truth(np.attr("all")(np.attr("isfinite")(values)));
        const bool inside = finite && args::truth(np.attr("all")(
                                          np.attr("logical_and")(steal(PyObject_RichCompare(values.ptr(), py::float_(low).ptr(), Py_GE)),
                                                                 steal(PyObject_RichCompare(values.ptr(), py::float_(high).ptr(), Py_LT)))));
        if (!inside) throw py::value_error("a prediction lies outside the range of 64-bit integers: cannot round it to a whole number");
    }
    return values.attr("astype")(np.attr("int64")).attr("tolist")();
}

}  // namespace

py::object predict(py::object self, py::object predictions, py::object decimal_places) {
    return report::guarded(
        where("predict"), true, false,
        [&]() -> py::object {
            py::object steps_value = predictions_of(predictions);
            py::object decimals = decimal_places_of(decimal_places);
            const long long steps = steps_value.cast<long long>();
            const Private s = state(self);
            py::object input_layer = host::import_from("copy", "deepcopy")(s.get("__last_tensor"));
            py::module_ np = py::module_::import("numpy");
            py::list collected = args::truth(s.get("__long_term_memory"))
                                     ? continue_long_term(np, self, input_layer, steps)
                                     : roll_out(np, self, input_layer, steps, decimals);
            if (collected.empty()) return py::list();
            return rounded(np, collected, decimals);
        },
        [] { return py::bool_(false); });
}

}  // namespace vorlan::series
