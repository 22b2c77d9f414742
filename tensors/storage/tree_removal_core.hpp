// Removing a directory tree of any depth, without recursion and without
// following a link:
//
//   storage::TreeRemoval removal = storage::remove_tree("/tmp/x", false, [] { return false; });
//   if (removal.link) ...                  // "/tmp/x" is a symbolic link: nothing was removed
//   else if (removal.error != 0) ...       // removal.path failed with errno removal.error
//
// Plain C++ over file descriptors; it touches no Python object. Every
// directory is opened below its parent's descriptor with O_NOFOLLOW and
// O_DIRECTORY, so a link anywhere in the tree is removed as an entry and never
// entered. Open listings are held for the deepest kOpenLevels levels and the
// top only, so the descriptors in use stay bounded however deep the tree is: a
// level above them is opened again on the way up, through ".." of the level
// below or else by its names from the nearest open ancestor, and taken only
// when it is the same directory (device and inode) as when it was entered.
#pragma once

#include <functional>
#include <string>

namespace vorlan::storage {

struct TreeRemoval {
    int error = 0;         // errno of the first failure; 0 with `link` and `stopped` false: the tree is gone
    bool link = false;     // the top is a symbolic link (nothing removed)
    bool stopped = false;  // `stop` ended the walk
    std::string path;      // where the first failure happened: the top or a path below it
};

// Removes `top` and everything below it, as the host's shutil.rmtree walks:
// with `keep_going` false the walk ends at the first failure; with it true,
// what cannot be removed is left and everything else goes. `stop` is asked
// every few hundred entries whether to end the walk now.
TreeRemoval remove_tree(const std::string &top, bool keep_going, const std::function<bool()> &stop);

}  // namespace vorlan::storage
