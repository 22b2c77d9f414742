// The arithmetic of answering that needs no interpreter: the key overlap score
// of a stored record, the drop count of prompt trimming and the slices of the
// three trimming series. Every result equals the interpreter's own arithmetic
// on the same values (integer keys, doubles, true division, ceil).
//
//   PromptKeys prompt = prompt_keys({4, 9, 2});
//   double score = overlap(prompt, record.data(), record.size());   // -1 when not comparable
//   for (Slice s : trim_left(5, 2)) ...                              // [0,5) [1,5) [2,5)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlan::tensors::scoring {

// A prompt's key list as the scoring needs it: its length (duplicates counted)
// and its distinct keys, sorted.
struct PromptKeys {
    std::size_t length = 0;
    std::vector<long long> distinct;
    // Bit (key mod 64) of every distinct key: a key whose bit is clear is
    // not among them.
    std::uint64_t mask = 0;
};

PromptKeys prompt_keys(const std::vector<long long> &keys);

// Whether two key lists of these lengths are compared at all: neither is empty
// and the longer is at most ten times the shorter.
bool comparable(std::size_t prompt_length, std::size_t record_length);

// The number of distinct keys of `record` that the prompt holds, divided by the
// shorter length; -1 when the two lists are not comparable.
double overlap(const PromptKeys &prompt, const long long *record, std::size_t record_length);

// max(ceil(length * |1.0 - precision|), 1), in doubles, in that order.
long long drop_count(std::size_t length, double precision);

struct Slice {
    std::size_t begin;
    std::size_t end;
};

// Candidate i of each series for a key list of `length` keys and `drop` keys to
// drop at most: left keeps [i, L), right [0, L - i), both [i, L - i) (empty once
// the ends meet). Candidate 0 is always the whole list.
std::vector<Slice> trim_left(std::size_t length, long long drop);
std::vector<Slice> trim_right(std::size_t length, long long drop);
std::vector<Slice> trim_both(std::size_t length, long long drop);

}  // namespace vorlan::tensors::scoring
