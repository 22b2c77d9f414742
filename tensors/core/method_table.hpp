// The method table of VorlanTensors: every method of the class in source order,
// with its parameters and their defaults. Each subsystem of the tensors model
// implements its methods in its own folder under tensors/ and puts the function
// into its row here.
//
// Methods are C++ functions that take the instance and one py::object per
// parameter and return a py::object (None for __init__).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <variant>
#include <vector>

namespace vorlan::tensors {
namespace py = pybind11;

using Object = py::object;
using Method0 = Object (*)(Object);
using Method1 = Object (*)(Object, Object);
using Method2 = Object (*)(Object, Object, Object);
using Method3 = Object (*)(Object, Object, Object, Object);
using Method4 = Object (*)(Object, Object, Object, Object, Object);
using Method5 = Object (*)(Object, Object, Object, Object, Object, Object);
using Method6 = Object (*)(Object, Object, Object, Object, Object, Object, Object);
using Method7 = Object (*)(Object, Object, Object, Object, Object, Object, Object, Object);

using Implementation = std::variant<Method0, Method1, Method2, Method3, Method4, Method5, Method6, Method7>;

// A parameter default as written in the method's signature. A list or mapping
// default is made once, when the class is made, and shared by every call.
struct Default {
    enum Kind { Text, None, True, False, Integer, Float, List, Dict } kind;
    const char *text = "";
    double number = 0.0;
};

struct Parameter {
    const char *name;
    Default value;
};

struct Method {
    const char *name;  // as written in the class: "__k_v_shift", "___normalize_spaces", "fit"
    std::vector<Parameter> parameters;
    Implementation implementation;
};

// All 42 methods, in source order.
const std::vector<Method> &method_table();

// Makes the class VorlanTensors in `module` from the rows of the table.
py::object build_class(py::module_ &module);

}  // namespace vorlan::tensors
