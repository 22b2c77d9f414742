// The two folder walks of answering, made without the interpreter while it is
// released: the sample files below a model directory (for the random pick at
// precision 0, one folder at a time) and the model archives of a folder tree
// (for the next archive to try). Paths are file system bytes (os.fsencode /
// os.fsdecode).
//
//   each_regular_file_below(root, ".tensor", [&](const std::string &path) { ... });
//   std::vector<std::vector<std::string>> archives = archives_below(root, ".vortensors");
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorlan::tensors::walks {

// Calls `counted(path)` for every regular file whose name ends with `ending`,
// at any depth below `root`, in the order a walk meets them: folders last in,
// first out, the entries of each in the order the file system lists them. The
// path is os.path.join of its folder and name; symbolic links are neither
// entered nor counted. Each folder is listed with the interpreter released and
// its files are handed on with it held, before the next folder is listed, so
// that only one folder's files are kept at a time. A folder that cannot be
// listed raises the host's OSError for it, as os.scandir does, after the files
// listed before the failure were handed on. Call with the interpreter held.
void each_regular_file_below(const std::string &root, const std::string &ending,
                             const std::function<void(const std::string &)> &counted);

// What Path(root).rglob("*" + ending) yields, as the parts below `root`, for
// names that end with `ending`, do not start with "." and name a regular file
// once links are followed: real folders are entered at any depth (links to
// folders are not), folders that may not be listed are passed over. In no
// particular order. Other failures raise the host's OSError.
std::vector<std::vector<std::string>> archives_below(const std::string &root, const std::string &ending);

}  // namespace vorlan::tensors::walks
