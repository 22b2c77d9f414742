// The answer record a call writes. The instance keeps one (__OUTPUT): the
// first thread that answers with the instance writes it, call after call, as
// one caller does; every other thread's call writes a record of its own, made
// when the call starts, so that no two threads ever write or read one record.
// The instance's record thus ends as the first thread's last call left it.
// A call that the first thread makes while it fills the instance's record in
// another (a signal handler run in the pause of a word stream) writes a
// record of its own too: the other goes on afterwards.
//
// The same list tells which answers of an instance are under way in this
// thread: an answering call made by code that runs inside one of them (a
// signal handler, a finalizer) is refused, since both would move the
// instance through the archives of its folder at once.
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

// What this thread does with an instance, innermost last: the answering
// procedure fills its record (answer), a word stream pauses between words
// (pause), or a public answering call runs its tries (call; it fills no
// record of its own, its procedure does).
enum class Use { answer, pause, call };
struct InUse {
    PyObject *instance;
    Use use;
};
thread_local std::vector<InUse> t_uses;

// The innermost use of `instance` other than a call, or null.
const InUse *innermost_filling(PyObject *instance) {
    for (auto it = t_uses.rbegin(); it != t_uses.rend(); ++it) {
        if (it->instance == instance && it->use != Use::call) return &*it;
    }
    return nullptr;
}

bool in_use_here(PyObject *instance) { return !t_uses.empty() && innermost_filling(instance); }

// Takes this thread's innermost use of `instance` other than a call out:
// false when it has none.
bool remove_use(PyObject *instance, Use *removed = nullptr) {
    for (auto it = t_uses.rbegin(); it != t_uses.rend(); ++it) {
        if (it->instance == instance && it->use != Use::call) {
            if (removed) *removed = it->use;
            t_uses.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

void remove_call(PyObject *instance) {
    for (auto it = t_uses.rbegin(); it != t_uses.rend(); ++it) {
        if (it->instance == instance && it->use == Use::call) {
            t_uses.erase(std::next(it).base());
            return;
        }
    }
}

// Whether an answer of `instance` is under way in this thread at its
// innermost use: one that fills its record, or (for a public call, not for
// the procedure its own tries call) a public call between its tries; a
// pause between streamed words is none.
bool answer_under_way(PyObject *instance, bool public_call) {
    for (auto it = t_uses.rbegin(); it != t_uses.rend(); ++it) {
        if (it->instance != instance) continue;
        if (it->use == Use::pause) return false;
        return it->use == Use::answer || public_call;
    }
    return false;
}

}  // namespace

RecordUse::RecordUse(const py::object &instance, Kind kind)
    : instance_(instance.ptr()), nested_(in_use_here(instance_)),
      under_way_(kind == Kind::answer && answer_under_way(instance_, false)) {
    t_uses.push_back({instance_, kind == Kind::answer ? Use::answer : Use::pause});
}

RecordUse::~RecordUse() { remove_use(instance_); }

RecordUse::Handover::Handover(const py::object &instance) : instance_(instance.ptr()) {
    Use removed = Use::answer;
    removed_ = remove_use(instance_, &removed);
    paused_ = removed == Use::pause;
}

RecordUse::Handover::~Handover() {
    if (removed_) t_uses.push_back({instance_, paused_ ? Use::pause : Use::answer});
}

AnsweringCall::AnsweringCall(const py::object &instance)
    : instance_(instance.ptr()), under_way_(answer_under_way(instance_, true)) {
    t_uses.push_back({instance_, Use::call});
}

AnsweringCall::~AnsweringCall() { remove_call(instance_); }

const char *const kUnderWay = "This thread is answering with the instance already: not answered.";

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
