/*
 * Reads attachment mappings: a plain dict copy of any dict or dict subclass, and its base64 text
 * trimmed of whitespace.
 */
#include "tensors/embeddings/base64_attachment.hpp"

#include "common/args.hpp"
#include "common/host_operators.hpp"

namespace vorlan::tensors::embeddings {

py::dict attachment_copy(py::handle value) {
    if (!PyDict_Check(value.ptr())) return py::dict();
    // Calling dict on the value copies it one level deep, and steal takes over the new reference.
    return host::steal<py::dict>(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), value.ptr()));
}

py::str base64_text(const py::dict &attachment) {
    return args::text_strip(attachment.attr("get")("base64_string", ""));
}

}  // namespace vorlan::tensors::embeddings
