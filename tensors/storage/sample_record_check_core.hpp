// The check a sample record's bytes pass before marshal reads them.
//
//   storage::RecordCheck check = storage::check_sample_record(data, size, storage::expansion_limit(size));
//   if (check.fault != storage::RecordFault::none) ...  // marshal never sees these bytes
//
// A record is one marshal object (bytes after it are not read, as marshal
// reads none): lists and tuples, nested, of ints (bools among them), floats,
// texts and None. The check walks the bytes once, without recursion and
// without making any of the objects, and refuses what marshal could not read
// safely or what no record holds:
//   - a type no record holds (dict, set, frozenset, code, bytes, complex,
//     Ellipsis, StopIteration) or one marshal does not know;
//   - a count or length that the bytes left cannot hold (marshal would make
//     room for it before it found the data missing);
//   - a back-reference to nothing, or to a container still being read (a
//     value holding itself, whose hash or text never ends);
//   - shared parts whose expansion (every part counted at each place it
//     appears, as hashing, comparing or printing the value walks it) reaches
//     the limit; the expansion is computed from the bytes without expanding.
// The walk ends at the first fault it cannot read past (a code object
// included); a dict, set or other type no record holds is read through, so
// that a value holding itself inside one is told as holding itself, and is
// told once the walk found nothing worse.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlan::storage {

enum class RecordFault {
    none,
    too_short,       // the data ends, or a count or length goes beyond it
    unknown_type,    // a type code marshal does not know
    bad_size,        // a negative count or length
    null_object,     // marshal's end-of-dictionary mark where a value must be
    bad_reference,   // a back-reference to an object not (yet) in the table
    holds_itself,    // a back-reference to a container still being read
    too_large,       // the expansion reaches the limit
    foreign_type,    // a type no sample record holds (see `type`)
};

struct RecordCheck {
    RecordFault fault = RecordFault::none;
    // For foreign_type: the marshal type code of the first such value.
    char type = 0;
};

// The expansion a record of `size` bytes may reach: shared parts may let a
// record stand for a value up to 64 times its bytes, plus a million.
constexpr std::uint64_t expansion_limit(std::size_t size) {
    return 1000000ULL + 64ULL * static_cast<std::uint64_t>(size);
}

RecordCheck check_sample_record(const unsigned char *data, std::size_t size, std::uint64_t limit);

// What a foreign type code stands for ("a dict", "a set", ...).
const char *foreign_type_name(char type);

}  // namespace vorlan::storage
