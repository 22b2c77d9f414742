// The public answering methods. With force_result on, a try without an answer
// is followed by tries at falling precisions (1.0, 0.95, ..., 0.0) until one
// answers; callers then get copies of the record (one per streamed word)
// instead of the instance's record itself. __insertion gathers the distinct
// answers found from precision 1.0 down to 0.5.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/host_operators.hpp"
#include "tensors/base/names.hpp"
#include "tensors/base/error_report.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/inference/answering.hpp"
#include "tensors/inference/arguments.hpp"
#include "tensors/inference/sample_reading.hpp"
#include "tensors/storage/shared_environments.hpp"

#include <utility>

namespace vorlan::tensors {
namespace {

using answering::is_int_or_float;

py::object snapshot(const py::handle &item) {
    if (PyDict_CheckExact(item.ptr())) {
        return host::steal(PyDict_Copy(item.ptr()));
    }
    return host::import_from("builtins", "dict")(item);
}

py::object read(const py::object &mapping, const char *key) { return mapping.attr("get")(key, ""); }

// False when both values equal the end tag, or both are empty; true otherwise.
bool has_answer(const py::object &self, const py::object &next_token, const py::object &answer) {
    py::object end_tag = self.attr("end_tag");
    if (next_token.equal(end_tag) && answer.equal(end_tag)) return false;
    py::str empty("");
    if (next_token.equal(empty) && answer.equal(empty)) return false;
    return true;
}

// One try's result checked and buffered: every streamed item copied in order.
std::pair<bool, py::object> with_response(const py::object &self, bool stream, const py::object &result) {
    if (stream) {
        bool valid = false;
        py::list collected;
        for (py::handle item : result) {
            py::object copy = snapshot(item);
            collected.append(copy);
            if (!valid && has_answer(self, read(copy, "next_token"), read(copy, "answer"))) valid = true;
        }
        return {valid, collected};
    }
    const bool valid = has_answer(self, read(result, "next_token"), read(result, "answer"));
    return {valid, snapshot(result)};
}

py::object answer_with_retries(py::object self, py::object messages_argument, py::object stream_argument,
                               py::object precision_argument, py::object force_argument) {
    py::list messages = answering::list_copy(messages_argument);
    const bool stream = args::is_number(stream_argument) ? args::truth(stream_argument) : true;
    py::object precision = py::none();
    if (is_int_or_float(precision_argument)) precision = py::float_(answering::clamped_precision(precision_argument));
    const bool force_result = args::is_number(force_argument) ? args::truth(force_argument) : true;

    // A try that met a database file this thread holds in another way (code
    // run inside its own read asks for it) reported it once: no other try.
    const environments::RefusalWatch refusals;
    auto held = [&] { return refusals.met(); };
    auto attempt = [&](const py::object &threshold) {
        return host::call_private(self, kClass, method::kInference, py::arg("messages") = messages,
                                  py::arg("stream") = py::bool_(stream), py::arg("precision") = threshold);
    };
    py::object result = attempt(precision);
    if (!force_result) return result;

    auto delivered = [&](const py::object &buffered) -> py::object {
        return stream ? py::iter(buffered) : buffered;
    };
    auto [valid, buffered] = with_response(self, stream, result);
    if (valid || held()) return delivered(buffered);
    for (int percent = 100; percent >= 0; percent -= 5) {
        result = attempt(py::float_(percent / 100.0));
        auto [now_valid, now_buffered] = with_response(self, stream, result);
        if (now_valid || held()) return delivered(now_buffered);
        buffered = now_buffered;
    }
    return stream ? py::object(py::iter(buffered)) : result;
}

// A call made inside an answer or a load of the instance that this thread
// has under way (by a signal handler or a finalizer) is reported once, under
// `method`, and gives a record of its own with the empty answer: no try is
// made.
py::object refused(const py::object &self, const char *method, const char *why) {
    return report_refusal(self, method, why, answering::answer_record(self, true));
}

}  // namespace

py::object inference(py::object self, py::object messages, py::object stream, py::object precision,
                     py::object force_result) {
    // The call's tries and its fallback share what the call remembers and its record.
    const ReadingScope scope;
    const environments::RefusalScope refusals;
    const answering::AnsweringCall call(self);
    if (call.refusal()) return refused(self, "inference", call.refusal());
    return guarded(
        self, "inference", [&] { return answer_with_retries(self, messages, stream, precision, force_result); },
        [&] { return answering::answer_record(self); });
}

py::object predict(py::object self, py::object messages, py::object stream, py::object precision,
                   py::object force_result) {
    const ReadingScope scope;
    return guarded(
        self, "predict",
        [&] {
            return self.attr("inference")(py::arg("messages") = messages, py::arg("stream") = stream,
                                          py::arg("precision") = precision, py::arg("force_result") = force_result);
        },
        [&] { return answering::answer_record(self); });
}

// Answers are kept in their stripped form and compared in that form, so one
// answer with white space around it is kept once.
py::object insertion(py::object self, py::object messages_argument) {
    const ReadingScope scope;
    const environments::RefusalScope refusals;
    const answering::AnsweringCall call(self);
    if (call.refusal()) return refused(self, method::kInsertion, call.refusal());
    return guarded(
        self, method::kInsertion,
        [&]() -> py::object {
            py::list messages = answering::list_copy(messages_argument);
            py::list outputs;
            const environments::RefusalWatch refusals;
            for (int percent = 100; percent >= 50 && !refusals.met(); --percent) {
                py::object result = host::call_private(self, kClass, method::kInference, py::arg("messages") = messages,
                                                       py::arg("stream") = false,
                                                       py::arg("precision") = py::float_(percent / 100.0));
                py::object answer = read(result, "answer");
                py::object stripped = args::text_strip(answer);
                if (!args::truth(stripped) || answer.equal(self.attr("end_tag"))) continue;
                if (!outputs.contains(stripped)) outputs.append(stripped);
            }
            if (py::len(outputs) == 0) return py::str("");
            return py::str("\n\n").attr("join")(outputs).attr("strip")();
        },
        [&] { return answering::answer_record(self); });
}

}  // namespace vorlan::tensors
