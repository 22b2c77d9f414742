// The two folder walks of answering, made without the interpreter while it is
// released: the sample files below a model directory (for the random pick at
// precision 0) and the model archives of a folder tree (for the next archive
// to try). Paths are file system bytes (os.fsencode / os.fsdecode).
//
//   std::vector<std::string> files = regular_files_below(root, ".tensor");
//   std::vector<std::vector<std::string>> archives = archives_below(root, ".vortensors");
#pragma once

#include <string>
#include <vector>

namespace vorlan::tensors::walks {

// Every regular file whose name ends with `ending`, at any depth below `root`,
// as os.path.join of its folder and name; symbolic links are neither entered
// nor counted. A folder that cannot be listed raises the host's OSError for
// it, as os.scandir does (needs the interpreter: call with it held).
std::vector<std::string> regular_files_below(const std::string &root, const std::string &ending);

// What Path(root).rglob("*" + ending) yields, as the parts below `root`, for
// names that end with `ending`, do not start with "." and name a regular file
// once links are followed: real folders are entered at any depth (links to
// folders are not), folders that may not be listed are passed over. In no
// particular order. Other failures raise the host's OSError.
std::vector<std::vector<std::string>> archives_below(const std::string &root, const std::string &ending);

}  // namespace vorlan::tensors::walks
