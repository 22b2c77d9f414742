// Number standardization of one integer, on plain integers: the numbers 0 to 9
// stay as they are; every other integer loses its last decimal digit, that is
// it is truncated toward zero to a multiple of ten (127 -> 120, -5 -> 0, -47 -> -40).
// This is the rule "keep all characters of the decimal text but the last, which
// becomes 0, unless the text is one character long", the minus sign counting
// as a character.
#pragma once

namespace vorlan::tensors::embeddings {

constexpr long long standardized(long long number) {
    if (number >= 0 && number <= 9) return number;
    return number - number % 10;  // % truncates toward zero
}

}  // namespace vorlan::tensors::embeddings
