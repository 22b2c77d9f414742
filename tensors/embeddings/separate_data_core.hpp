// Whether a MetaImage or NRRD header names its pixel data in a file of its own.
//
//   if (names_separate_data(header_bytes)) refuse();
//
// Such a header makes the reader open any path it names (another file, a
// device, a pipe), so an attachment is read only when its data lies inside it.
// Both rules are applied whatever the file's suffix.
#pragma once

#include <string_view>

namespace vorlan::tensors::embeddings {

// MetaImage: a key "ElementDataFile" (in any case) with a value other than
// LOCAL, Local or local, before the key that ends the header (spelt exactly
// so). A key is read as the MetaImage reader reads it: past any white space,
// up to "=", ":" or a line end, and only up to a NUL; its value runs to the
// line feed, and is taken again up to any line end. NRRD (content starting
// "NRRD"): a "data file" or "datafile" field (any case, seen up to a NUL)
// among the lines before the first empty line, lines ending at "\n", "\r\n"
// or a lone "\r".
bool names_separate_data(std::string_view bytes);

}  // namespace vorlan::tensors::embeddings
