// The _tensors module: its execution step makes the preposition table and the
// VorlanTensors class.
#include "common/module.hpp"
#include "tensors/base/methods.hpp"
#include "tensors/core/method_table.hpp"

namespace {
void define(pybind11::module_ &module) {
    vorlan::tensors::make_preposition_table();
    vorlan::tensors::build_class(module);
}
}  // namespace

VORLAN_MODULE(_tensors,
              "The tensors model: learns prompt and answer pairs from datasets, keeps their tokens as "
              "integer keys in key/value databases and answers chat messages by matching those keys.",
              define)
