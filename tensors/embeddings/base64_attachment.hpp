// Reading a base64 attachment: {"base64_string": <text>, "type": <extension>}.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

// dict(value) for a dict or a dict subclass; an empty dict for anything else.
py::dict attachment_copy(py::handle value);

// str(attachment.get("base64_string", "")).strip()
py::str base64_text(const py::dict &attachment);

}  // namespace vorlan::tensors::embeddings
