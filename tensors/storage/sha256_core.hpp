// SHA-256 of a byte string, as the 32 raw digest bytes.
//
//   std::string digest = vorlan::storage::sha256("red");   // 32 bytes
#pragma once

#include <string>
#include <string_view>

namespace vorlan::storage {

std::string sha256(std::string_view bytes);

}  // namespace vorlan::storage
