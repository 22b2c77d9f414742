// Hand-written multi-phase module definition shared by every extension module.
// The kit's rule for the interpreter lock (where it is held and released, and
// what guards the process-wide state) is written in common/threading.hpp.
//
//   VORLAN_MODULE(_name, "docstring", body)
//
// defines PyInit__name, returning a multi-phase definition whose create slot
// refuses sub-interpreters and whose exec slot refuses a second initialisation,
// warns on an interpreter version mismatch and then runs `body(module)`.
//
// From 3.12 the import machinery checks a module's declared support for other
// interpreters before the create slot runs. The definition declares the widest
// support, so that no interpreter is refused there and the create slot, which
// admits only the main interpreter, gives the refusal its own words.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#if PY_VERSION_HEX >= 0x030C0000
#define VORLAN_INTERPRETERS_SLOT {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define VORLAN_INTERPRETERS_SLOT
#endif

namespace vorlan {
namespace py = pybind11;

namespace glue {

using ModuleBody = void (*)(py::module_ &);

struct ModuleRecord {
    const char *name;          // short name, e.g. "_tensors"
    ModuleBody body;
    PyObject *first = nullptr; // strong reference to the first executed module
};

PyObject *create_module(PyObject *spec, PyModuleDef *def);
int exec_module(ModuleRecord &record, PyObject *module);

// Text of the version-mismatch warning (exposed for tests of the wording).
std::string version_warning(const char *module, int built_major, int built_minor, int run_major,
                            int run_minor);

}  // namespace glue

// Package-qualified name of the module being executed ("vorlan._tensors") and its
// package ("vorlan"); set by exec_module before the body runs.
const std::string &module_qualname();
const std::string &package_name();

}  // namespace vorlan

#define VORLAN_MODULE(NAME, DOC, BODY)                                                        \
    static ::vorlan::glue::ModuleRecord vorlan_record_##NAME{#NAME, BODY, nullptr};                \
    static PyObject *vorlan_create_##NAME(PyObject *spec, PyModuleDef *def) {                \
        return ::vorlan::glue::create_module(spec, def);                                     \
    }                                                                                         \
    static int vorlan_exec_##NAME(PyObject *module) {                                         \
        return ::vorlan::glue::exec_module(vorlan_record_##NAME, module);                    \
    }                                                                                         \
    static PyModuleDef_Slot vorlan_slots_##NAME[] = {                                         \
        {Py_mod_create, reinterpret_cast<void *>(vorlan_create_##NAME)},                      \
        {Py_mod_exec, reinterpret_cast<void *>(vorlan_exec_##NAME)},                          \
        VORLAN_INTERPRETERS_SLOT                                                              \
        {0, nullptr}};                                                                        \
    static PyModuleDef vorlan_def_##NAME = {                                                  \
        PyModuleDef_HEAD_INIT, #NAME, DOC, 0, nullptr, vorlan_slots_##NAME,                   \
        nullptr, nullptr, nullptr};                                                           \
    PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&vorlan_def_##NAME); }
