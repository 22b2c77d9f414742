// Test-only module exposing the shared glue of common/ to the test suite.
// Built only with -DVORLAN_TEST_PROBES=ON.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/closing.hpp"
#include "common/lazy.hpp"
#include "common/module.hpp"
#include "common/report.hpp"
#include "common/siblings.hpp"
#include "common/threading.hpp"

namespace vorlan::probe {
namespace {

// Yields item * 10 for each item of `source`, logging its progress.
Generator<py::object> scaled(py::object source, py::object log) {
    log.attr("append")("start");
    for (py::handle item : py::iter(source)) {
        log.attr("append")(item);
        co_yield py::reinterpret_borrow<py::object>(item) * py::int_(10);
    }
    log.attr("append")("end");
}

py::object lazy_scaled(py::object source, py::object log, bool traceback) {
    return make_lazy(scaled(source, log), [traceback](py::error_already_set &error) -> std::optional<py::object> {
        report::report("Probe.scaled", error, true, traceback);
        return py::str("<fallback>");
    });
}

py::object guarded_call(py::object function, bool message, bool traceback) {
    return report::guarded(
        "Probe.call", message, traceback, [&]() -> py::object { return function(); },
        [] { return py::str("<fallback>"); });
}

// body() with resource.release() after it on every way out, by the kit's
// clean-up rule.
py::object released_after(py::object resource, py::object body) {
    return releasing_quietly(resource, "release", [&] { return body(); });
}

py::dict normalise(py::object value) {
    py::dict result;
    result["is_number"] = args::is_number(value);
    result["number_or"] = args::number_or(value, -1.5);
    result["integer_or"] = args::integer_or(value, -7);
    result["bool_or"] = args::bool_or(value, false);
    result["as_list"] = args::as_list(value);
    return result;
}

// An answering hold of `instance` (with the answering turn) that sets the turn
// aside while during() runs, as a wait for the outside world inside an answer
// does, and takes it back with take_back() when `explicitly`, else in the
// destructor.
py::str answer_setting_turn_aside(py::object instance, py::object during, bool explicitly) {
    const threading::InstanceLock held(instance, threading::InstanceLock::Hold::pausing);
    threading::TurnSetAside aside;
    during();
    if (explicitly) aside.take_back();
    return py::str("answered");
}

// An answering hold of `instance` that keeps the turn until `leave` is set;
// `inside` is set once it holds it.
void answer_keeping_turn(py::object instance, py::object inside, py::object leave) {
    const threading::InstanceLock held(instance, threading::InstanceLock::Hold::pausing);
    inside.attr("set")();
    leave.attr("wait")(30);
}

py::list echo(py::object self, py::object item, py::object items) {
    items.attr("append")(item);
    return items;
}

void define(py::module_ &m) {
    m.def("lazy_scaled", &lazy_scaled, py::arg("source"), py::arg("log"), py::arg("traceback") = false);
    m.def("guarded_call", &guarded_call, py::arg("function"), py::arg("message") = true,
          py::arg("traceback") = false);
    m.def("normalise", &normalise);
    m.def("released_after", &released_after);
    m.def("mangle", &mangle);
    m.def("version_warning", &glue::version_warning);
    m.def("text_lower_strip", &args::text_lower_strip);
    m.def("import_sibling", [](const std::string &name) { return import_sibling(name); });
    m.def("answer_setting_turn_aside", &answer_setting_turn_aside);
    m.def("answer_keeping_turn", &answer_keeping_turn);

    ClassBuilder cls(m, "Holder");
    cls.def("__init__", [](py::object self, py::object value) { Private(self, "Holder").set("__value", value); },
            py::arg("value") = py::none());
    cls.def("__echo", &echo, py::arg("item"), py::arg("items") = py::list());
    cls.def("value", [](py::object self) { return Private(self, "Holder").get("__value"); });
    cls.build();
}

}  // namespace
}  // namespace vorlan::probe

VORLAN_MODULE(_glue_probe, "Test access to the shared module glue.", vorlan::probe::define)
