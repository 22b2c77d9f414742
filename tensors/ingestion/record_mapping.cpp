// Turns one dataset item into a training record {"input", "output",
// "file_path"}: values found under the alias names, a missing prompt or answer
// taken from the item's first or second value, every text stripped. The record
// is always a new mapping with its three keys in that order.
#include "common/args.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/ingestion/aliases.hpp"

namespace vorlan::tensors {
namespace {

py::dict empty_record() {
    py::dict record;
    record["input"] = py::str("");
    record["output"] = py::str("");
    record["file_path"] = py::str("");
    return record;
}

// The value text under the first alias that the item holds, even when that
// text is empty; "" when it holds none.
template <std::size_t N>
py::str aliased_text(const py::dict &item, const std::array<const char *, N> &names) {
    for (const char *name : names) {
        PyObject *value = PyDict_GetItemWithError(item.ptr(), py::str(name).ptr());
        if (value) return args::text_strip(py::reinterpret_borrow<py::object>(value));
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::str("");
}

py::str text_at(const py::dict &item, const py::list &keys, std::size_t position) {
    // the host's own message for a missing position
    if (position >= keys.size()) throw py::index_error("list index out of range");
    return args::text_strip(item[keys[position]]);
}

}  // namespace

py::object get_input_output(py::object self, py::object json_dictionary) {
    return guarded(
        self, method::kGetInputOutput,
        [&]() -> py::object {
            // only the host's own dict counts; anything else is no item, not an error
            if (!PyDict_CheckExact(json_dictionary.ptr()) || PyDict_GET_SIZE(json_dictionary.ptr()) == 0) {
                return empty_record();
            }
            const py::dict item = py::reinterpret_borrow<py::dict>(json_dictionary);
            // our own list of the keys: the item may change while its values are read
            const py::list keys = host::steal<py::list>(PySequence_List(item.ptr()));

            py::str input = aliased_text(item, aliases::kInput);
            py::str output = aliased_text(item, aliases::kOutput);
            const py::str file_path = aliased_text(item, aliases::kFilePath);
            if (py::len(input) == 0) input = text_at(item, keys, 0);
            if (py::len(output) == 0) output = text_at(item, keys, 1);

            py::dict record = empty_record();
            record["input"] = input;
            record["output"] = output;
            if (py::len(file_path) != 0) record["file_path"] = file_path;
            return record;
        },
        [] { return empty_record(); });
}

}  // namespace vorlan::tensors
