// The check of an LMDB data file before the library maps it: both meta pages
// must be LMDB meta pages of this build's layout (64-bit, native byte order)
// of one page size, every page they name must lie inside the file, and the
// main tree of the meta page the library reads must keep each node, value
// and child page inside its page and the file. The library reads the pages
// and values a file names without comparing them with the file's size, so a
// page or a value past the end stops the process.
//
//   auto read = [&](std::uint64_t offset, std::size_t size, std::string &out) { ...; return true; };
//   std::string problem = storage::lmdb_problem(file_size, read);   // "" when sound
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vorlan::storage {

// Fills `out` with `size` bytes of the file from `offset` (fewer only at the
// end of the file); false on a read error.
using LmdbReader = std::function<bool(std::uint64_t offset, std::size_t size, std::string &out)>;

// What is wrong with an LMDB data file of `file_size` bytes read through
// `read`, or the empty text when nothing is. A file holding sub-databases or
// duplicate keys (which the storage methods never make) is refused too.
std::string lmdb_problem(std::uint64_t file_size, const LmdbReader &read);

}  // namespace vorlan::storage
