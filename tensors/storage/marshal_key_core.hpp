// Version-2 marshal bytes of flat sequences of numbers: the form whose bytes
// depend only on the values (version 2 writes no back-references), used to
// derive sample record keys.
//
//   std::string out;
//   storage::append_sequence_header(out, '(', 2);                 // a 2-tuple
//   storage::append_numbers(out, '[', {{false, 3, 0.0}, {true, 0, 0.5}});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlan::storage {

struct KeyNumber {
    bool is_float;
    std::int64_t integer;
    double real;
};

// '(' for a tuple, '[' for a list, then the element count.
void append_sequence_header(std::string &out, char kind, std::uint32_t count);
void append_number(std::string &out, const KeyNumber &number);
void append_numbers(std::string &out, char kind, const std::vector<KeyNumber> &numbers);

}  // namespace vorlan::storage
