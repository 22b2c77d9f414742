// The synonym shift: a prompt is normalized, every word or phrase found in the
// synonym table is rewritten as the canonical form of its group (the group's
// last entry), repeated tokens are dropped and the result is lower-cased.
//
// Table entries are stored as the reversed base64 text of their UTF-8 bytes.
// Nothing is cached: entries are decoded as the walk reaches them, and the
// canonical form is decoded again for every replacement it makes.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "tensors/core/error_report.hpp"
#include "tensors/core/methods.hpp"

namespace vorlan::tensors {
namespace {

// Reverses the entry, decodes the base64 (characters outside the alphabet are
// skipped; bad padding fails) and the UTF-8 bytes.
py::object decoding(const py::module_ &base64, const py::handle &coding) {
    PyObject *backwards = PySlice_New(Py_None, Py_None, py::int_(-1).ptr());
    if (!backwards) throw py::error_already_set();
    py::object slice = py::reinterpret_steal<py::object>(backwards);
    py::object reversed = py::reinterpret_borrow<py::object>(coding)[slice];
    return base64.attr("b64decode")(reversed).attr("decode")("utf-8");
}

py::object canonical_form(const py::module_ &base64, const py::handle &group) {
    return decoding(base64, py::reinterpret_borrow<py::object>(group)[py::int_(-1)]);
}

bool contains(const py::handle &text, const py::handle &part) {
    const int found = PySequence_Contains(text.ptr(), part.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Tokens split at runs of whitespace; each kept at its first occurrence only
// (exact, case-sensitive equality).
py::object remove_duplicate_tokens(const py::object &text) {
    py::set seen;
    py::list kept;
    for (py::handle token : text.attr("split")()) {
        if (contains(seen, token)) continue;
        seen.add(token);
        kept.append(token);
    }
    return py::str(" ").attr("join")(kept);
}

}  // namespace

py::object k_v_shift(py::object self, py::object query) {
    py::object working = query;  // what the fallback returns, as far as the steps got
    return guarded(
        self, "__k_v_shift",
        [&]() -> py::object {
            working = args::text_strip(query);
            working = self.attr(mangle(kClass, "__normalize_text").c_str())(py::arg("text") = working);
            const py::module_ base64 = py::module_::import("base64");
            const py::str space(" ");
            const py::object table = Private(self, kClass).get("__constants");
            for (py::handle group : table) {
                for (py::handle entry : group) {
                    py::object variant = decoding(base64, entry);
                    if (!variant.equal(space)) variant = variant.attr("lower")().attr("strip")();
                    if (!variant.equal(space) && contains(variant, space)) {
                        // a phrase: every occurrence as a plain substring
                        if (contains(working, variant)) {
                            working = working.attr("replace")(variant, canonical_form(base64, group)).attr("strip")();
                        }
                        continue;
                    }
                    // a single word: every token of the text split at single spaces
                    py::list pieces = working.attr("split")(space);
                    for (size_t i = 0; i < pieces.size(); ++i) {
                        if (py::object(pieces[i]).equal(variant)) pieces[i] = canonical_form(base64, group);
                    }
                    working = space.attr("join")(pieces);
                }
            }
            working = remove_duplicate_tokens(working);
            return working.attr("lower")().attr("strip")();
        },
        [&]() -> py::object { return args::text_lower_strip(working); });
}

}  // namespace vorlan::tensors
