#include "common/lazy.hpp"

#include "common/report.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace vorlan {
namespace {

struct LazyState {
    Generator<py::object> body;
    ErrorItem on_error;
    bool running = false;
    bool done = false;
};

struct LazyObject {
    PyObject_HEAD
    LazyState *state;
};

void lazy_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete reinterpret_cast<LazyObject *>(self)->state;
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject *lazy_next(PyObject *self) {
    LazyState *state = reinterpret_cast<LazyObject *>(self)->state;
    if (!state || state->done) return nullptr;
    if (state->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    state->running = true;
    try {
        std::optional<py::object> item = state->body.next();
        state->running = false;
        if (item) return item->release().ptr();
        state->done = true;
        return nullptr;
    } catch (...) {
        state->running = false;
        state->done = true;
        state->body.close();
        try {
            py::error_already_set error = report::current_error();
            std::optional<py::object> last = state->on_error ? state->on_error(error) : std::nullopt;
            if (last) return last->release().ptr();
            return nullptr;
        } catch (py::error_already_set &error) {
            error.restore();
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a lazy iterator");
        }
        return nullptr;
    }
}

PyObject *lazy_close(PyObject *self, PyObject *) {
    LazyState *state = reinterpret_cast<LazyObject *>(self)->state;
    if (state && !state->running) {
        state->done = true;
        state->body.close();
    }
    Py_RETURN_NONE;
}

PyMethodDef lazy_methods[] = {
    {"close", lazy_close, METH_NOARGS, "Stop the iterator; the rest of its body does not run."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot lazy_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(lazy_dealloc)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(lazy_next)},
    {Py_tp_methods, lazy_methods},
    {0, nullptr}};

PyType_Spec lazy_spec = {"vorlan.generator", sizeof(LazyObject), 0, Py_TPFLAGS_DEFAULT, lazy_slots};

PyTypeObject *lazy_type() {
    // Made once per extension module and kept for the life of the process.
    // Making it may run Python code (a collection), so a thread that comes
    // meanwhile waits with the GIL released rather than making a second one.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject *> type;
    return type
        .call_once_and_store_result([] {
            PyObject *made = PyType_FromSpec(&lazy_spec);
            if (!made) throw py::error_already_set();
            return reinterpret_cast<PyTypeObject *>(made);
        })
        .get_stored();
}

}  // namespace

py::object make_lazy(Generator<py::object> body, ErrorItem on_error) {
    PyTypeObject *type = lazy_type();
    auto *object = PyObject_New(LazyObject, type);
    if (!object) throw py::error_already_set();
    object->state = new LazyState{std::move(body), std::move(on_error)};
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(object));
}

}  // namespace vorlan
