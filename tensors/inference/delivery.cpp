// How an answer leaves the answering procedure: the record itself, an iterator
// that yields it once, or the word stream. Every shape hands out the instance's
// one answer record, never a copy.
#include "common/lazy.hpp"
#include "common/threading.hpp"
#include "tensors/inference/answering.hpp"

#include <optional>

namespace vorlan::tensors::answering {
namespace {

// A stream catches nothing: what fails reaches whoever asked for the item.
std::optional<py::object> pass_on(py::error_already_set &error) { throw error; }

Generator<py::object> once(py::object record) { co_yield record; }

Generator<py::object> words(py::object self, py::object record, py::object sleep, py::object text) {
    py::list pieces = text.attr("split")(" ");
    const size_t count = py::len(pieces);
    for (size_t position = 1; position <= count; ++position) {
        py::object piece = pieces[position - 1];
        if (py::len(piece) > 0) {
            py::object token;
            if (position <= 1) {
                token = piece.attr("lstrip")() + py::str(" ");
            } else if (position < count) {
                token = piece + py::str(" ");
            } else {
                token = piece;
            }
            record["next_token"] = token;
            record["answer"] = py::object(record["answer"]) + token;
            co_yield record;
        }
        py::object delay = self.attr("delay");
        // Other threads may use the instance while this one pauses, and so
        // may this thread's signal handlers, with records of their own;
        // unless this stream is read inside another use of the instance by
        // this thread (a signal handler reads it inside an answer): that use
        // is not handed over midway.
        const RecordUse pausing(self, RecordUse::Kind::pause);
        std::optional<threading::LockSetAside> aside;
        if (!pausing.nested()) aside.emplace(self);
        sleep(delay);
        if (aside) aside->take_back();
        // A signal that another thread received meanwhile is handled here:
        // a stream made whole (force_result) runs no Python code of the
        // asking thread between its words, where the interpreter would.
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

}  // namespace

py::object one_shot(py::object record) { return make_lazy(once(std::move(record)), pass_on); }

py::object word_stream(py::object self, py::object record, py::object sleep, py::object text) {
    return make_lazy(words(std::move(self), std::move(record), std::move(sleep), std::move(text)), pass_on);
}

}  // namespace vorlan::tensors::answering
