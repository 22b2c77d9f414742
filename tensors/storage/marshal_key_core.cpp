/*
 * Writes numbers and sequence headers into a caller's string in marshal's little-endian layout.
 * append_numbers writes a kind byte and a 4-byte count, then passes each number to append_number,
 * which picks a 5-byte 'i' form, a 9-byte 'g' float or an 'l' form of 15-bit digits.
 */
#include "tensors/storage/marshal_key_core.hpp"

#include <cstring>

namespace vorlan::storage {
namespace {

void append_int32(std::string &out, std::uint32_t value) {
    // Low byte first: 0x01020304 gives the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

void append_sequence_header(std::string &out, char kind, std::uint32_t count) {
    out.push_back(kind);
    append_int32(out, count);
}

void append_number(std::string &out, const KeyNumber &number) {
    if (number.is_float) {
        out.push_back('g');
        std::uint64_t bits;
        // memcpy takes the double's bit pattern into an integer without breaking aliasing rules.
        std::memcpy(&bits, &number.real, sizeof bits);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
        return;
    }
    const std::int64_t value = number.integer;
    // Values in int32 range take the 'i' form, e.g. 3 gives 'i' 03 00 00 00, and -2**31 still fits
    // here.
    if (value >= -2147483648LL && value <= 2147483647LL) {
        out.push_back('i');
        append_int32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
        return;
    }
    // Larger: the magnitude in 15-bit digits, least significant first, the
    // count carrying the sign.
    std::uint64_t magnitude = value < 0 ? std::uint64_t(0) - std::uint64_t(value) : std::uint64_t(value);
    std::vector<std::uint16_t> digits;
    // E.g. 2**31 splits into the digits 0, 0, 2, so its count is 3.
    while (magnitude != 0) {
        digits.push_back(static_cast<std::uint16_t>(magnitude & 0x7fff));
        magnitude >>= 15;
    }
    out.push_back('l');
    const std::int32_t count = static_cast<std::int32_t>(digits.size());
    // A negative value stores a negative count: -2**31-1 has the digits 1, 0, 2 and writes the
    // count -3.
    append_int32(out, static_cast<std::uint32_t>(value < 0 ? -count : count));
    for (std::uint16_t digit : digits) {
        // Each digit takes two bytes, low byte first.
        out.push_back(static_cast<char>(digit & 0xff));
        out.push_back(static_cast<char>(digit >> 8));
    }
}

void append_numbers(std::string &out, char kind, const std::vector<KeyNumber> &numbers) {
    append_sequence_header(out, kind, static_cast<std::uint32_t>(numbers.size()));
    for (const KeyNumber &number : numbers) append_number(out, number);
}

}  // namespace vorlan::storage
