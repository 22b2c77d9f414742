// Positions in the core network's training configuration: the list a model of
// the tensors class keeps (`__vorlan_configuration`) and stores in its
// configuration.json as "vorlan_configuration". The first five are options of
// Vorlan.train in their order there; the list is written and read by these
// names, never by a bare index, and stored files keep this order.
//
//   configuration.append(...);   // one value per position, in this order
//   py::object bias = configuration[py::int_(network_configuration::kBias)];
#pragma once

#include <Python.h>

namespace vorlan::network_configuration {

enum Position : Py_ssize_t {
    kInteraction = 0,         // train(interaction=): solve all samples together
    kActivationFunction = 1,  // train(activation_function=): its text, lower case, stripped
    kBias = 2,                // train(bias=): a float
    kLearningRate = 3,        // train(learning_rate=): a float
    kStochasticFactor = 4,    // train(stochastic_factor=)
    kHiddenLayerAdded = 5,    // whether addHiddenLayer had put a layer in place
    kCount = 6,               // positions of a configuration written by fit
    // A loaded configuration gives its hidden-layer flag from its last entry,
    // whatever its length (a file may hold a shorter or longer list).
    kLastEntry = -1,
};

}  // namespace vorlan::network_configuration
