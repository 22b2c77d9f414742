// The pieces the answering procedure is made of, each in its own file:
// delivery.cpp (the record whole, once, or word by word), trimming.cpp (the
// shorter key lists tried when the whole one finds nothing), generalization.cpp
// (a found answer rewritten with the prompt's words) and alternatives.cpp (the
// next model archive of the loaded model's folder).
//
//   return stream ? answering::one_shot(record) : record;
//   for (py::handle keys : answering::remove_left(keys, drop)) ...
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors::answering {
namespace py = pybind11;

// A new iterator that yields `record` once and ends.
py::object one_shot(py::object record);

// The answer text word by word: before each item the word goes into the
// record's "next_token" and is appended to its "answer"; after each word (and
// after each empty piece) `sleep` is called with the instance's `delay`, read
// at that moment. Nothing runs before the first item is asked for.
py::object word_stream(py::object self, py::object record, py::object sleep, py::object text);

// The candidates of each trimming series, the whole key list first; any
// failure gives no candidate at all.
py::list remove_left(py::handle keys, long long drop);
py::list remove_right(py::handle keys, long long drop);
py::list remove_both(py::handle keys, long long drop);

// `answer` with the middle word of every three-word window whose outer words
// match a window of `prompt` (without regard to case) replaced by the prompt's
// middle word, written in the case pattern of the word it replaces.
py::str replace_common_word_pairs(py::handle prompt, py::handle answer);

// The answer record this call writes and returns: the instance's own for the
// first thread that answers with it, one of the running call's own for any
// other thread, and one of its own too for a call that this thread makes
// while it fills the instance's record in another (code that a signal handler
// runs in the pause of a word stream, or a refused call inside an answer),
// which would otherwise write into the record that the other goes on filling
// (answer_record.cpp). `nested`: whether such a use was in progress when the
// answering call began; without it, whether one is in progress now.
py::object answer_record(const py::object &self);
py::object answer_record(const py::object &self, bool nested);

// While it lives, this thread fills `instance`'s answer record: the answering
// procedure (Kind::answer) or the pause of a word stream (Kind::pause).
// Construct and destroy with the GIL held.
class RecordUse {
public:
    enum class Kind { answer, pause };
    RecordUse(const py::object &instance, Kind kind);
    ~RecordUse();
    RecordUse(const RecordUse &) = delete;
    RecordUse &operator=(const RecordUse &) = delete;
    // Whether this thread filled the instance's record already when this began.
    bool nested() const { return nested_; }
    // For the answering procedure: why it is refused, or null. It is when
    // code that runs inside another answer or a load of the instance in this
    // thread (a signal handler, a finalizer) calls it, outside the pauses of
    // a word stream: both would move the instance through the archives of
    // its folder.
    const char *refusal() const { return refusal_; }

    // Gives this thread's innermost use of `instance` up while it lives: for
    // a host's answering procedure that the answer hands itself over to.
    class Handover {
    public:
        explicit Handover(const py::object &instance);
        ~Handover();
        Handover(const Handover &) = delete;
        Handover &operator=(const Handover &) = delete;

    private:
        PyObject *instance_;
        bool removed_ = false;
        bool paused_ = false;
    };

private:
    PyObject *instance_;
    bool nested_;
    const char *refusal_;
};

// While it lives, this thread runs a public answering call of `instance`
// (inference, __insertion), whose tries call the answering procedure.
// refusal(): why it is refused, or null (see RecordUse::refusal; between
// the tries of a public call included). Construct and destroy with the GIL
// held.
class AnsweringCall {
public:
    explicit AnsweringCall(const py::object &instance);
    ~AnsweringCall();
    AnsweringCall(const AnsweringCall &) = delete;
    AnsweringCall &operator=(const AnsweringCall &) = delete;
    const char *refusal() const { return refusal_; }

private:
    PyObject *instance_;
    const char *refusal_;
};

// Whether this thread's innermost use of `instance` is a public answering
// call: the answering procedure that runs now is one of its tries.
bool within_answering_call(const py::object &instance);

// While it lives, the kit itself calls a host's loadModel of `instance` from
// inside one of its calls (load_for_the_kit): the next load of the instance
// in this thread is taken for that call's.
class OwnLoad {
public:
    explicit OwnLoad(const py::object &instance);
    ~OwnLoad();
    OwnLoad(const OwnLoad &) = delete;
    OwnLoad &operator=(const OwnLoad &) = delete;

private:
    PyObject *instance_;
};

// While it lives, this thread loads `instance` (loadModel). refusal(): why
// the load is not made, or null. It is not when code that runs inside an
// answer or a load of the instance in this thread (a signal handler, a
// finalizer) asks for it, the kit's own loads aside (`own`, or OwnLoad).
class LoadUnderWay {
public:
    // `own`: the kit's own load, made at once from inside one of its calls.
    LoadUnderWay(const py::object &instance, bool own);
    ~LoadUnderWay();
    LoadUnderWay(const LoadUnderWay &) = delete;
    LoadUnderWay &operator=(const LoadUnderWay &) = delete;
    const char *refusal() const { return refusal_; }

private:
    PyObject *instance_;
    const char *refusal_ = nullptr;
    bool pushed_ = false;
};

// Why fit, train or saveModel of `instance` is refused now, or null: asked
// inside an answer or a load of the instance in this thread (as above).
const char *storage_refusal(const py::object &instance);

// Marks the loaded archive as tried and loads the next untried archive of its
// folder tree; true when the instance now answers from it. False at once, with
// nothing marked or loaded, for an instance closed since its last load.
bool load_alternative_model(py::object self);

}  // namespace vorlan::tensors::answering
