// The answer record a call writes. The instance keeps one (__OUTPUT): the
// first thread that answers with the instance writes it, call after call, as
// one caller does; every other thread's call writes a record of its own, made
// when the call starts, so that no two threads ever write or read one record.
// The instance's record thus ends as the first thread's last call left it.
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/threading.hpp"
#include "tensors/base/names.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/inference/sample_reading.hpp"

#include <cstdint>
#include <string>

namespace vorlan::tensors::answering {

py::object answer_record(const py::object &self) {
    const Private state(self, kClass);
    if (threading::is_first_user(self)) return state.get(attribute::kOutput);
    // One record a call: kept with the call's memory, under the instance.
    const std::string key = "answer record\x1f" + std::to_string(reinterpret_cast<std::uintptr_t>(self.ptr()));
    py::object kept = kept_for_call(key);
    if (kept) return kept;
    py::object shared = state.get(attribute::kOutput);
    py::object record = PyDict_CheckExact(shared.ptr()) ? host::steal(PyDict_Copy(shared.ptr()))
                                                        : host::import_from("copy", "copy")(shared);
    record["answer"] = py::str("");
    record["next_token"] = py::str("");
    keep_for_call(key, record);
    return record;
}

}  // namespace vorlan::tensors::answering
