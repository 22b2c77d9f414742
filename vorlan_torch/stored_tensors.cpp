// Tensors that come from outside (a model file, a caller's parameter
// dictionary) are judged by their metadata alone, before anything reads their
// data: a view can describe far more elements than its storage holds (an
// expanded tensor of one stored value reads as gigabytes), and any copy,
// conversion or product then costs the logical size, not the stored one.
#include "vorlan_torch/vorlan_torch.hpp"

#include "common/bounded_decompression.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vorlan::torchnet {
namespace {

[[noreturn]] void refuse(const std::string &text) { throw py::value_error(text); }

// Lists, tuples, dicts (keys and values) and exact sets are walked; anything
// else but a tensor is a leaf.
bool container(PyObject *value) {
    return PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value) || PyFrozenSet_CheckExact(value) ||
           PySet_CheckExact(value);
}

// Numbers, texts and None: what nested weight lists hold by the million, passed
// over without a look.
bool plain(PyObject *value) {
    return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value) ||
           PyUnicode_CheckExact(value) || value == Py_None;
}

// Every tensor held anywhere in `root`, each container visited once. The walk
// holds a reference to everything it has still to visit, so Python code that
// runs meanwhile (none does for the exact containers a load gives) cannot free
// what it stands on.
std::vector<py::object> tensors_in(py::handle root, py::handle tensor_class) {
    std::vector<py::object> found;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(root)};
    std::unordered_set<PyObject *> seen;
    std::vector<py::object> visited;  // keeps every seen container alive, so no address is reused
    while (!pending.empty()) {
        py::object value = std::move(pending.back());
        pending.pop_back();
        PyObject *raw = value.ptr();
        if (!container(raw)) {
            if (py::isinstance(value, tensor_class)) found.push_back(std::move(value));
            continue;
        }
        if (!seen.insert(raw).second) continue;
        if (PyList_Check(raw) || PyTuple_Check(raw)) {
            for (py::handle item : held_items(value)) {
                if (!plain(item.ptr())) pending.push_back(py::reinterpret_borrow<py::object>(item));
            }
        } else if (PyDict_Check(raw)) {
            Py_ssize_t position = 0;
            PyObject *key = nullptr;
            PyObject *item = nullptr;
            while (PyDict_Next(raw, &position, &key, &item)) {
                pending.push_back(py::reinterpret_borrow<py::object>(key));
                pending.push_back(py::reinterpret_borrow<py::object>(item));
            }
        } else {
            for (py::handle item : host::steal<py::tuple>(PySequence_Tuple(raw))) {
                pending.push_back(py::reinterpret_borrow<py::object>(item));
            }
        }
        visited.push_back(std::move(value));
    }
    return found;
}

std::vector<long long> numbers(py::handle sequence) {
    std::vector<long long> values;
    for (py::handle value : held_items(sequence)) values.push_back(value.cast<long long>());
    return values;
}

// A plain strided tensor whose elements each have a place of their own inside
// its storage, with no more than `cap` bytes of data. The places are distinct
// when, taken by growing stride, every stride passes the last place the
// smaller ones reach: contiguous and transposed tensors qualify, and so do
// slices with gaps (their storage is the larger); an expanded dimension (stride
// 0) or strides that step into each other do not.
void check_tensor(py::handle tensor, py::handle strided, long long cap) {
    py::object layout = tensor.attr("layout");
    if (!layout.is(strided) || args::truth(tensor.attr("is_nested"))) {
        refuse("the parameters hold a tensor that is not a plain strided tensor (layout " +
               args::utf8(py::str(layout)) + ")");
    }
    const std::vector<long long> sizes = numbers(tensor.attr("size")());
    const std::vector<long long> strides = numbers(tensor.attr("stride")());
    const long long offset = tensor.attr("storage_offset")().cast<long long>();
    const long long element = tensor.attr("element_size")().cast<long long>();
    const long long stored = tensor.attr("untyped_storage")().attr("nbytes")().cast<long long>();
    if (sizes.size() != strides.size() || offset < 0 || element < 1) {
        refuse("the parameters hold a tensor whose shape does not describe its storage");
    }
    for (long long size : sizes) {
        if (size < 0) refuse("the parameters hold a tensor whose shape does not describe its storage");
        if (size == 0) return;  // no element: nothing is ever read
    }

    std::vector<std::pair<long long, long long>> steps;  // (stride, size) of the dimensions longer than 1
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] > 1) steps.emplace_back(strides[i], sizes[i]);
    }
    std::sort(steps.begin(), steps.end());
    // The last place reached, in elements, and the element count; both stay
    // below the storage's element count (at most 2^63 / 1), or the walk stops.
    const long long places = stored / element;
    long long reach = 0;
    long long count = 1;
    for (const auto &[stride, size] : steps) {
        if (stride <= reach) {
            refuse("the parameters hold a tensor whose elements share places in its storage "
                   "(an expanded or overlapping view)");
        }
        if (stride > places / (size - 1)) refuse("the parameters hold a tensor that reaches past its storage");
        reach += stride * (size - 1);
        count *= size;  // count <= reach + 1, as every stride is at least the count before it
    }
    if (offset > places || reach >= places - offset) refuse("the parameters hold a tensor that reaches past its storage");
    if (count > cap / element) decompression::refuse_over_cap("data of a tensor", cap);
}

}  // namespace

void check_stored_tensors(const Private &s, py::handle value) {
    py::object tensor_class = s.get("__tensor_torch");
    std::vector<py::object> tensors = tensors_in(value, tensor_class);
    if (tensors.empty()) return;
    py::object strided = host::import_from("torch", "strided");
    for (const py::object &tensor : tensors) check_tensor(tensor, strided, decompression::kDecodedCap);
}

}  // namespace vorlan::torchnet
