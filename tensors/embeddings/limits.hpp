// The bounds on what an attachment may cost: web bodies and decompressed data
// are held in memory whole, so both are capped. Local files are the user's own
// and are read as they are.
#pragma once

#include "common/bounded_decompression.hpp"
#include "common/capped_download.hpp"
#include "common/web.hpp"

namespace vorlan::tensors::embeddings {

inline constexpr long long kDownloadCap = 1LL << 30;      // 1 GiB of body
inline constexpr double kDownloadDeadline = web::kDownloadDeadline;  // 10 minutes for the whole download
inline constexpr double kWaitTimeout = 30.0;              // connecting, and each wait for data
// 2 GiB out of ".nii.gz" and ".zst", and of what a media pipeline holds at
// its peak, as the file's header declares it (images, medical images, sounds:
// decoded_size.hpp); a workbook's parts are bounded by it in tabular_records.cpp.
inline constexpr long long kDecompressedCap = decompression::kDecodedCap;

inline constexpr download::Limits kDownloadLimits{kDownloadCap, kDownloadDeadline, kWaitTimeout};

}  // namespace vorlan::tensors::embeddings
