#include "tensors/embeddings/temporary_file.hpp"

#include "common/args.hpp"

namespace vorlan::tensors::embeddings {

TemporaryFile::TemporaryFile(const std::string &suffix, py::handle data) {
    py::object file = py::module_::import("tempfile")
                          .attr("NamedTemporaryFile")(py::arg("suffix") = suffix, py::arg("delete") = false);
    name_ = args::text(file.attr("name"));
    present_ = true;
    try {
        file.attr("write")(data);
        file.attr("close")();
    } catch (...) {
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *closed = PyObject_CallMethod(file.ptr(), "close", nullptr);
        Py_XDECREF(closed);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
        remove();
        throw;
    }
}

TemporaryFile::~TemporaryFile() { remove(); }

void TemporaryFile::remove() noexcept {
    if (!present_) return;
    present_ = false;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyObject *os = PyImport_ImportModule("os");
    if (os) {
        PyObject *result = PyObject_CallMethod(os, "remove", "O", name_.ptr());
        Py_XDECREF(result);
        Py_DECREF(os);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

}  // namespace vorlan::tensors::embeddings
