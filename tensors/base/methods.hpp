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

// tensors/core: training entry points and the addition of one sample
py::object add_fit(py::object self, py::object prompt, py::object answer, py::object file_path);
py::object fit(py::object self, py::object dataset_path, py::object interaction, py::object activation_function,
               py::object bias, py::object learning_rate, py::object stochastic_factor, py::object progress);
py::object train(py::object self, py::object dataset_path, py::object interaction, py::object activation_function,
                 py::object bias, py::object learning_rate, py::object stochastic_factor, py::object progress);

// tensors/text: the prompt chain and the header-line filter
py::object remove_special_characters(py::object self, py::object text);
py::object normalize_text(py::object self, py::object text);
py::object removes_unwanted_text(py::object self, py::object text);
py::object normalize_spaces(py::object self, py::object text);
py::object k_v_shift(py::object self, py::object query);
// Made when the module is executed, before the class: the table of the
// prepositions that normalization removes.
void make_preposition_table();

// tensors/ingestion (text datasets): the segment stream, the text dataset and
// in-memory text readers
py::object get_stream_txt(py::object self, py::object dataset_path, py::object end_tag, py::object progress);
py::object stream_txt_records(py::object self, py::object dataset_path, py::object end_tag, py::object progress);
py::object stream_string_records(py::object self, py::object string, py::object end_tag, py::object progress);

// tensors/ingestion: dataset path check, JSON and tabular readers, record mapping
py::object is_valid_dataset_path(py::object self, py::object dataset_path);
py::object stream_json_records(py::object self, py::object dataset_path, py::object progress);
py::object stream_excel_records(py::object self, py::object dataset_path, py::object progress);
py::object get_input_output(py::object self, py::object json_dictionary);

// tensors/storage: token dictionaries, sample files, configuration file, work
// directories, the model file finder, model archives, saving and loading
py::object save_key_value(py::object self, py::object tokens, py::object save_path);
py::object value_to_key(py::object self, py::object tokens, py::object save_path);
py::object key_to_value(py::object self, py::object keys, py::object save_path);
py::object save_tensor(py::object self, py::object embeddings_vectors, py::object save_path);
py::object save_tensors_dictionary(py::object self, py::object tensors, py::object tensors_path);
py::object load_tensors_dictionary(py::object self, py::object tensors_path);
py::object get_system_temp_directory(py::object self);
py::object get_current_timestamp(py::object self);
py::object delete_directory(py::object self, py::object directory_path);
py::object find_file(py::object self, py::object data_path, py::object extension, py::object disregard);
py::object compact_model(py::object self, py::object model_path, py::object file_path, py::object progress);
py::object decompact_model(py::object self, py::object file_path, py::object model_path, py::object progress);
py::object save_model(py::object self, py::object model_path, py::object progress);
py::object load_model(py::object self, py::object model_path, py::object progress);
// The kit's own loadModel of `self` from inside one of its calls (an answer's
// move to another archive of the folder, the reload of a vanished folder or
// of a missing configuration). The class's own loadModel runs at once, the
// instance's lock taken again, with no code of others between the call and
// the load; a host's loadModel in its place is called with the next load of
// the instance in this thread marked as the kit's own (answering::OwnLoad).
py::object load_for_the_kit(py::object self, py::object model_path, py::object progress);

// tensors/inference: the sample search, the answering procedure and the public answering methods
py::object get_similarity(py::object self, py::object input_embeddings, py::object file_embeddings,
                          py::object save_path, py::object precision);
py::object answer_messages(py::object self, py::object messages, py::object stream, py::object precision);
py::object inference(py::object self, py::object messages, py::object stream, py::object precision,
                     py::object force_result);
py::object predict(py::object self, py::object messages, py::object stream, py::object precision,
                   py::object force_result);
py::object insertion(py::object self, py::object messages);

// tensors/embeddings: number standardization and the media embedding vectors
py::object standardize_numbers(py::object self, py::object numeric_list);
py::object get_file_embeddings(py::object self, py::object file_path);
py::object get_base64_embeddings(py::object self, py::object base64_dictionary);
py::object get_video_file_embeddings(py::object self, py::object file_path);
py::object get_video_base64_embeddings(py::object self, py::object base64_dictionary);

}  // namespace vorlan::tensors
