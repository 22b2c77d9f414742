// The answer record a call writes. The instance keeps one (__OUTPUT): the
// first thread that answers with the instance writes it, call after call, as
// one caller does; every other thread's call writes a record of its own, made
// when the call starts, so that no two threads ever write or read one record.
// The instance's record thus ends as the first thread's last call left it.
// A call that the first thread makes while it fills the instance's record in
// another (a signal handler run inside an answer, or in the pause of a word
// stream) writes a record of its own too: the other goes on afterwards.
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/threading.hpp"
#include "tensors/base/names.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/inference/sample_reading.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlan::tensors::answering {

namespace {

// The instances whose records this thread fills, innermost last.
thread_local std::vector<PyObject *> t_uses;

bool in_use_here(PyObject *instance) {
    return !t_uses.empty() && std::find(t_uses.begin(), t_uses.end(), instance) != t_uses.end();
}

// Takes this thread's innermost use of `instance` out: false when it has none.
bool remove_use(PyObject *instance) {
    const auto found = std::find(t_uses.rbegin(), t_uses.rend(), instance);
    if (found == t_uses.rend()) return false;
    t_uses.erase(std::next(found).base());
    return true;
}

}  // namespace

RecordUse::RecordUse(const py::object &instance) : instance_(instance.ptr()), nested_(in_use_here(instance_)) {
    t_uses.push_back(instance_);
}

RecordUse::~RecordUse() { remove_use(instance_); }

RecordUse::Handover::Handover(const py::object &instance) : instance_(instance.ptr()), removed_(remove_use(instance_)) {}

RecordUse::Handover::~Handover() {
    if (removed_) t_uses.push_back(instance_);
}

py::object answer_record(const py::object &self) { return answer_record(self, in_use_here(self.ptr())); }

py::object answer_record(const py::object &self, bool nested) {
    const Private state(self, kClass);
    if (!nested && threading::is_first_user(self)) return state.get(attribute::kOutput);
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
