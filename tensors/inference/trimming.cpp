// The shorter key lists tried when the whole prompt finds no record: keys
// dropped from the left, from the right, and from both ends at once.
#include "common/host_operators.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/inference/scoring_core.hpp"

#include <vector>

namespace vorlan::tensors::answering {
namespace {

py::list candidates(py::handle keys, long long drop,
                    std::vector<scoring::Slice> (*series)(std::size_t, long long)) {
    try {
        const std::size_t length = py::len(keys);
        py::list result;
        for (const scoring::Slice &slice : series(length, drop)) {
            result.append(host::steal(PySequence_GetSlice(keys.ptr(), static_cast<Py_ssize_t>(slice.begin),
                                                          static_cast<Py_ssize_t>(slice.end))));
        }
        return result;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    } catch (py::builtin_exception &) {
    }
    return py::list();
}

}  // namespace

py::list remove_left(py::handle keys, long long drop) { return candidates(keys, drop, &scoring::trim_left); }
py::list remove_right(py::handle keys, long long drop) { return candidates(keys, drop, &scoring::trim_right); }
py::list remove_both(py::handle keys, long long drop) { return candidates(keys, drop, &scoring::trim_both); }

}  // namespace vorlan::tensors::answering
