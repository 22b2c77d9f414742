// The functions behind the rows of the method table, grouped by the folder
// that implements them. Parameters are in the order of the table.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlan::tensors {
namespace py = pybind11;

// tensors/core: construction, hidden-layer hand-off, clean-up
py::object construct(py::object self, py::object architecture, py::object fx, py::object show_errors,
                     py::object display_error_point);
py::object add_hidden_layer(py::object self, py::object num_neurons);
py::object close(py::object self);

// tensors/text: the prompt chain and the header-line filter
py::object remove_special_characters(py::object self, py::object text);
py::object normalize_text(py::object self, py::object text);
py::object removes_unwanted_text(py::object self, py::object text);
py::object normalize_spaces(py::object self, py::object text);
py::object k_v_shift(py::object self, py::object query);

// tensors/inference: the sample search, the answering procedure and the public answering methods
py::object get_similarity(py::object self, py::object input_embeddings, py::object file_embeddings,
                          py::object save_path, py::object precision);
py::object answer_messages(py::object self, py::object messages, py::object stream, py::object precision);
py::object inference(py::object self, py::object messages, py::object stream, py::object precision,
                     py::object force_result);
py::object predict(py::object self, py::object messages, py::object stream, py::object precision,
                   py::object force_result);
py::object insertion(py::object self, py::object messages);

}  // namespace vorlan::tensors
