#include "common/lazy.hpp"

#include "common/report.hpp"

#include <stdexcept>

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

// Made once per extension module, when the module is executed (make_lazy_type),
// and kept for the life of the process. Making it may run Python code (a
// collection, whose finalizers may call the kit), so it is never made on
// first use inside a call: a call made meanwhile by those finalizers would
// wait for its own thread. Read and written under the GIL only.
PyTypeObject *g_lazy_type = nullptr;

PyTypeObject *lazy_type() {
    if (!g_lazy_type) throw std::logic_error("vorlan.generator is used before its module was executed");
    return g_lazy_type;
}

}  // namespace

void make_lazy_type() {
    if (g_lazy_type) return;
    PyObject *made = PyType_FromSpec(&lazy_spec);
    if (!made) throw py::error_already_set();
    g_lazy_type = reinterpret_cast<PyTypeObject *>(made);
}

py::object make_lazy(Generator<py::object> body, ErrorItem on_error) {
    PyTypeObject *type = lazy_type();
    auto *object = PyObject_New(LazyObject, type);
    if (!object) throw py::error_already_set();
    object->state = new LazyState{std::move(body), std::move(on_error)};
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(object));
}

}  // namespace vorlan
