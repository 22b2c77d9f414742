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

// MetaImage: a line whose key is "ElementDataFile" (in any case) with a value
// other than LOCAL, Local or local, before the line that ends the header (the
// key spelt exactly so). NRRD (content starting "NRRD"): a "data file" or
// "datafile" field (any case) among the lines before the first empty line.
bool names_separate_data(std::string_view bytes);

}  // namespace vorlan::tensors::embeddings
