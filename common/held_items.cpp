/*
 * Turns any iterable into a tuple the caller owns: a tuple as it is, a list copied directly,
 * anything else through its iterator.
 */
#include "common/held_items.hpp"

#include "common/host_operators.hpp"

namespace vorlan {

py::tuple held_items(py::handle sequence) {
    if (PyTuple_Check(sequence.ptr())) {
        return py::reinterpret_borrow<py::tuple>(sequence);
    }
    if (PyList_Check(sequence.ptr())) return host::steal<py::tuple>(PyList_AsTuple(sequence.ptr()));
    return host::steal<py::tuple>(PySequence_Tuple(sequence.ptr()));
}

}  // namespace vorlan
