#include "common/held_items.hpp"

namespace vorlan {

py::tuple held_items(py::handle sequence) {
    PyObject *items = nullptr;
    if (PyTuple_Check(sequence.ptr())) {
        return py::reinterpret_borrow<py::tuple>(sequence);
    }
    if (PyList_Check(sequence.ptr())) {
        items = PyList_AsTuple(sequence.ptr());
    } else {
        items = PySequence_Tuple(sequence.ptr());
    }
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(items);
}

}  // namespace vorlan
