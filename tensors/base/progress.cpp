/*
 * Reads a progress argument: numeric values by their truth, anything else as on.
 */
#include "tensors/base/progress.hpp"

#include "common/args.hpp"

namespace vorlan::tensors {

bool progress_wanted(py::handle progress) { return args::is_number(progress) ? args::truth(progress) : true; }

}  // namespace vorlan::tensors
