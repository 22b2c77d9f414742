// A named temporary file that libraries read by name. It is written and
// closed before anyone opens it by name (so it can be opened on every host),
// and it is removed when the object goes, on every way out; a failed removal
// is ignored.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorlan::tensors::embeddings {
namespace py = pybind11;

class TemporaryFile {
public:
    // A new file in the system temporary directory whose name ends in `suffix`,
    // holding `data` (any bytes-like object).
    TemporaryFile(const std::string &suffix, py::handle data);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    const py::str &name() const { return name_; }
    // Removes the file now (later calls do nothing).
    void remove() noexcept;

private:
    py::str name_;
    bool present_ = false;
};

}  // namespace vorlan::tensors::embeddings
