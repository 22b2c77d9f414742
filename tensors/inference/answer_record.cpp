// The answer record a call writes. The instance keeps one (__OUTPUT): the
// first thread that answers with the instance writes it, call after call, as
// one caller does; every other thread's call writes a record of its own, made
// when the call starts, so that no two threads ever write or read one record.
// The instance's record thus ends as the first thread's last call left it.
// A call that the first thread makes while it fills the instance's record in
// another (a signal handler run in the pause of a word stream) writes a
// record of its own too: the other goes on afterwards.
//
// The same list tells which answers and loads of an instance are under way
// in this thread: an answering call, a load, a fit or a save made by code
// that runs inside one of them (a signal handler, a finalizer) is refused,
// since both would move the instance through the archives of its folder at
// once.
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "common/threading.hpp"
#include "tensors/base/names.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/inference/sample_reading.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vorlan::tensors::answering {

namespace {

// What this thread does with an instance, innermost last: the answering
// procedure fills its record (answer), a word stream pauses between words
// (pause), a public answering call runs its tries (call; it fills no record
// of its own, its procedure does), or a load runs (load; `own` while the kit
// itself is about to call loadModel, until that call begins).
enum class Use { answer, pause, call, load };
struct InUse {
    PyObject *instance;
    Use use;
    bool own = false;
};
thread_local std::vector<InUse> t_uses;

InUse *innermost(PyObject *instance) {
    for (auto it = t_uses.rbegin(); it != t_uses.rend(); ++it) {
        if (it->instance == instance) return &*it;
    }
    return nullptr;
}

// Whether this thread fills the instance's record: an answer or a pause.
bool in_use_here(PyObject *instance) {
    for (auto it = t_uses.rbegin(); it != t_uses.rend(); ++it) {
        if (it->instance == instance && (it->use == Use::answer || it->use == Use::pause)) return true;
    }
    return false;
}

// Takes this thread's innermost use of `instance` of one of the kinds out:
// false when it has none.
bool remove_use(PyObject *instance, std::initializer_list<Use> kinds, Use *removed = nullptr) {
    for (auto it = t_uses.rbegin(); it != t_uses.rend(); ++it) {
        if (it->instance == instance && std::find(kinds.begin(), kinds.end(), it->use) != kinds.end()) {
            if (removed) *removed = it->use;
            t_uses.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

// Who asks: the answering procedure, a public answering call, a load, or
// other storage work (fit, train, saveModel).
enum class Caller { procedure, answering, loading, storage };

// Why this thread refuses a call of `instance` by `caller`, or null: code
// that runs inside an answer or a load of the instance in this thread (a
// signal handler, a finalizer) asks for it, where both would move the
// instance through the archives of its folder. The pauses between streamed
// words are no such place; the procedure that a public call's tries call,
// and the load the kit itself makes (OwnLoad), are the calls' own.
const char *refusal_of(PyObject *instance, Caller caller) {
    InUse *use = innermost(instance);
    if (!use || use->use == Use::pause) return nullptr;
    if (use->use == Use::call && caller == Caller::procedure) return nullptr;
    if (use->use == Use::load && use->own && caller == Caller::loading) {
        use->own = false;  // this is that load
        return nullptr;
    }
    const bool loading = use->use == Use::load;
    switch (caller) {
    case Caller::procedure:
    case Caller::answering:
        return loading ? "This thread is loading the instance already: not answered."
                       : "This thread is answering with the instance already: not answered.";
    case Caller::loading:
        return loading ? "This thread is loading the instance already: not loaded."
                       : "This thread is answering with the instance already: not loaded.";
    case Caller::storage:
        return loading ? "This thread is loading the instance already: not done."
                       : "This thread is answering with the instance already: not done.";
    }
    return nullptr;
}

}  // namespace

RecordUse::RecordUse(const py::object &instance, Kind kind)
    : instance_(instance.ptr()), nested_(in_use_here(instance_)),
      refusal_(kind == Kind::answer ? refusal_of(instance_, Caller::procedure) : nullptr) {
    t_uses.push_back({instance_, kind == Kind::answer ? Use::answer : Use::pause});
}

RecordUse::~RecordUse() { remove_use(instance_, {Use::answer, Use::pause}); }

RecordUse::Handover::Handover(const py::object &instance) : instance_(instance.ptr()) {
    Use removed = Use::answer;
    removed_ = remove_use(instance_, {Use::answer, Use::pause}, &removed);
    paused_ = removed == Use::pause;
}

RecordUse::Handover::~Handover() {
    if (removed_) t_uses.push_back({instance_, paused_ ? Use::pause : Use::answer});
}

AnsweringCall::AnsweringCall(const py::object &instance)
    : instance_(instance.ptr()), refusal_(refusal_of(instance_, Caller::answering)) {
    t_uses.push_back({instance_, Use::call});
}

AnsweringCall::~AnsweringCall() { remove_use(instance_, {Use::call}); }

bool within_answering_call(const py::object &instance) {
    const InUse *use = innermost(instance.ptr());
    return use && use->use == Use::call;
}

OwnLoad::OwnLoad(const py::object &instance) : instance_(instance.ptr()) {
    t_uses.push_back({instance_, Use::load, true});
}

// Its own entry, used by the load it stood for or not.
OwnLoad::~OwnLoad() { remove_use(instance_, {Use::load}); }

LoadUnderWay::LoadUnderWay(const py::object &instance, bool own_load) : instance_(instance.ptr()) {
    const InUse *before = innermost(instance_);
    const bool own = !own_load && before && before->use == Use::load && before->own;
    refusal_ = own_load ? nullptr : refusal_of(instance_, Caller::loading);
    // The kit's own load stands in the entry its caller made; any other
    // load that goes ahead makes one.
    pushed_ = !refusal_ && !own;
    if (pushed_) t_uses.push_back({instance_, Use::load});
}

LoadUnderWay::~LoadUnderWay() {
    if (pushed_) remove_use(instance_, {Use::load});
}

const char *storage_refusal(const py::object &instance) { return refusal_of(instance.ptr(), Caller::storage); }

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
