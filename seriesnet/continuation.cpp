// Long-term memory continuation: the next series element from the memory entry
// nearest to the input, and the nested mean that blends predictions with the
// latest memory entries. Both only read their arguments.
#include "seriesnet/seriesnet.hpp"

namespace vorlan::series {

namespace {

constexpr int kMaxNesting = 1000;

py::object to_lists(py::handle array, bool return_as_list) {
    return return_as_list ? array.attr("tolist")() : py::reinterpret_borrow<py::object>(array);
}

}  // namespace

// The successor of the nearest memory entry, moved by the input's distance
// from that entry (divided by `divider`) in the direction the memory was
// moving there. An exact match gives the successor itself, laid out like the
// input when both hold as many numbers, so a series of vectors keeps its rows.
py::object continue_memory(py::handle np, py::handle input_layer, py::handle memory_list, py::handle memory,
                           py::handle divider, bool return_as_list) {
    if (!args::truth(memory_list)) return py::reinterpret_borrow<py::object>(input_layer);
    py::object float64 = np.attr("float64");
    py::object inp = np.attr("array")(input_layer, py::arg("dtype") = float64);
    py::handle ltm = memory;
    const Py_ssize_t entries = static_cast<Py_ssize_t>(py::len(ltm));

    py::object diff_all = steal(PyNumber_Subtract(ltm.ptr(), inp.ptr()));
    py::object dists = np.attr("linalg").attr("norm")(diff_all.attr("reshape")(entries, -1), py::arg("axis") = 1);
    const Py_ssize_t best = np.attr("argmin")(dists).cast<Py_ssize_t>();
    const bool has_next = best + 1 < entries;
    py::object target = has_next ? item_at(ltm, best + 1).attr("copy")() : inp.attr("copy")();

    if (equals(item_at(dists, best), py::int_(0))) {
        if (equals(target.attr("size"), inp.attr("size"))) target = target.attr("reshape")(inp.attr("shape"));
        return to_lists(target, return_as_list);
    }
    py::object curr = item_at(ltm, best);
    py::object prev = best > 0 ? item_at(ltm, best - 1) : np.attr("zeros_like")(curr);
    py::object distance = np.attr("abs")(steal(PyNumber_Subtract(curr.ptr(), inp.ptr())));
    py::object diff = steal(PyNumber_TrueDivide(distance.ptr(), divider.ptr()));
    py::object where = np.attr("where");
    py::object rising = steal(PyObject_RichCompare(curr.ptr(), prev.ptr(), Py_GT));
    py::object falling = steal(PyObject_RichCompare(curr.ptr(), prev.ptr(), Py_LT));
    py::object up = steal(PyNumber_Add(target.ptr(), diff.ptr()));
    py::object down = steal(PyNumber_Subtract(target.ptr(), diff.ptr()));
    py::object result = where(rising, up, where(falling, down, target));
    return to_lists(result, return_as_list);
}

namespace {

bool is_list(py::handle value) { return PyList_Check(value.ptr()); }

// The mean of two non-list values as NumPy computes it over [x, y].
py::object pair_mean(py::handle np, py::handle x, py::handle y) {
    if (PyFloat_CheckExact(x.ptr()) && PyFloat_CheckExact(y.ptr())) {
        return py::float_((PyFloat_AS_DOUBLE(x.ptr()) + PyFloat_AS_DOUBLE(y.ptr())) / 2.0);
    }
    py::list pair;
    pair.append(x);
    pair.append(y);
    return steal(PyNumber_Float(np.attr("mean")(pair).ptr()));
}

struct MeanOf {
    py::handle np;
    py::object a, b;  // the enclosing call's arguments, after wrapping

    py::object calc(py::handle x, py::handle y, int depth) const {
        if (depth > kMaxNesting) throw py::value_error("the lists to average are nested too deeply");
        const bool x_list = is_list(x), y_list = is_list(y);
        if (x_list && y_list) {
            // Own references to both lists: items are read one pair at a time.
            py::list xs = py::reinterpret_borrow<py::list>(x), ys = py::reinterpret_borrow<py::list>(y);
            py::list result;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(xs.ptr()) && i < PyList_GET_SIZE(ys.ptr()); ++i) {
                py::object xi = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(xs.ptr(), i));
                py::object yi = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ys.ptr(), i));
                result.append(calc(xi, yi, depth + 1));
            }
            return result;
        }
        if (!x_list && !y_list) return pair_mean(np, x, y);
        return args::truth(a) ? a : b;
    }
};

}  // namespace

// Item-by-item mean of two nested lists, up to the shorter one at every level.
py::list nested_mean(py::handle np, py::object a, py::object b) {
    if (!is_list(a) && !is_list(b)) return one_element(pair_mean(np, a, b));
    auto wrap = [](py::object value) -> py::object { return is_list(value) ? value : one_element(value); };
    MeanOf mean{np, wrap(a), wrap(b)};
    return py::reinterpret_steal<py::list>(mean.calc(mean.a, mean.b, 0).release());
}

}  // namespace vorlan::series
