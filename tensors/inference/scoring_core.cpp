/*
 * Computes, without the interpreter, the scoring arithmetic of answering. prompt_keys turns a
 * prompt's keys into sorted distinct keys plus a 64-bit mask, once per prompt; overlap then uses
 * that form to score each record's native key array. drop_count gives how many keys trimming may
 * remove, and the three trim functions turn that count into candidate slices. No state is shared
 * between calls.
 */
#include "tensors/inference/scoring_core.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>

namespace vorlan::tensors::scoring {

namespace {
// The cast keeps negative keys consistent with positive ones. For example, -1 becomes all ones,
// and & 63 gives bit 63. Prompt and record keys go through the same function, so a key always maps
// to the same bit.
std::uint64_t bit_of(long long key) { return std::uint64_t{1} << (static_cast<std::uint64_t>(key) & 63); }
}  // namespace

PromptKeys prompt_keys(const std::vector<long long> &keys) {
    PromptKeys prompt;
    prompt.length = keys.size();
    prompt.distinct = keys;
    std::sort(prompt.distinct.begin(), prompt.distinct.end());
    prompt.distinct.erase(std::unique(prompt.distinct.begin(), prompt.distinct.end()), prompt.distinct.end());
    for (long long key : prompt.distinct) prompt.mask |= bit_of(key);
    return prompt;
}

bool comparable(std::size_t prompt_length, std::size_t record_length) {
    if (prompt_length == 0 || record_length == 0) return false;
    const std::size_t smaller = std::min(prompt_length, record_length);
    const std::size_t larger = std::max(prompt_length, record_length);
    // This is the integer form of "larger <= 10 * smaller". For larger 20 and smaller 2, 20/10 ==
    // 2 with remainder 0, so the lists are comparable. For larger 21 and smaller 2, the remainder
    // is 1, so they are not.
    return larger / 10 < smaller || (larger / 10 == smaller && larger % 10 == 0);
}

double overlap(const PromptKeys &prompt, const long long *record, std::size_t record_length) {
    if (!comparable(prompt.length, record_length)) return -1.0;
    // A distinct prompt key counts once, however often the record repeats it:
    // each one found is marked by its place among the distinct keys.
    const auto begin = prompt.distinct.begin();
    const auto end = prompt.distinct.end();
    std::size_t common = 0;
    // With at most 64 distinct keys, each index fits one bit of `seen`. A clear mask bit skips the
    // binary search for keys the prompt cannot hold.
    if (prompt.distinct.size() <= 64) {
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < record_length; ++i) {
            if (!(prompt.mask & bit_of(record[i]))) continue;
            const auto found = std::lower_bound(begin, end, record[i]);
            if (found != end && *found == record[i]) seen |= std::uint64_t{1} << (found - begin);
        }
        common = static_cast<std::size_t>(std::popcount(seen));
    } else {
        std::vector<unsigned char> seen(prompt.distinct.size(), 0);
        for (std::size_t i = 0; i < record_length; ++i) {
            const auto found = std::lower_bound(begin, end, record[i]);
            if (found == end || *found != record[i]) continue;
            unsigned char &mark = seen[static_cast<std::size_t>(found - begin)];
            if (!mark) {
                mark = 1;
                ++common;
            }
        }
    }
    // For example, prompt [4, 9, 2] and record [9, 9, 5] share 1 distinct key, and the shorter
    // length is 3, which gives 1/3.
    const std::size_t smaller = std::min(prompt.length, record_length);
    return static_cast<double>(common) / static_cast<double>(smaller);
}

long long drop_count(std::size_t length, double precision) {
    // fabs keeps the count positive for precisions above 1 too. For length 5 at precision 0.5, 5 *
    // 0.5 = 2.5, which ceils to 3.
    const double remaining = std::fabs(1.0 - precision);
    const double product = static_cast<double>(length) * remaining;
    const double rounded_up = std::ceil(product);
    return std::max(static_cast<long long>(rounded_up), 1LL);
}

namespace {
std::size_t bounded(long long drop, std::size_t limit) {
    // A negative drop returns the size_t maximum as a sentinel, which each caller checks for and
    // then returns no slices.
    if (drop < 0) return static_cast<std::size_t>(-1);  // no candidate at all
    return std::min(static_cast<std::size_t>(drop), limit);
}
}  // namespace

std::vector<Slice> trim_left(std::size_t length, long long drop) {
    std::vector<Slice> result;
    const std::size_t k = bounded(drop, length);
    if (k == static_cast<std::size_t>(-1)) return result;
    // This gives k + 1 slices. Since k is capped at the length, the last slice may be empty:
    // trim_left(2, 5) gives [0,2), [1,2), [2,2).
    for (std::size_t i = 0; i <= k; ++i) result.push_back({i, length});
    return result;
}

std::vector<Slice> trim_right(std::size_t length, long long drop) {
    std::vector<Slice> result;
    const std::size_t k = bounded(drop, length);
    if (k == static_cast<std::size_t>(-1)) return result;
    for (std::size_t i = 0; i <= k; ++i) result.push_back({0, length - i});
    return result;
}

std::vector<Slice> trim_both(std::size_t length, long long drop) {
    std::vector<Slice> result;
    if (drop < 0) {
        // ceil(drop / 2) is at most 0 here; only drop = -1 still gives candidate 0.
        if (std::ceil(static_cast<double>(drop) / 2.0) < 0) return result;
    }
    const long long half = static_cast<long long>(std::ceil(static_cast<double>(drop) / 2.0));
    // The ends cap stops i where the two ends meet. For length 5 and drop 4, half is 2, so the
    // slices are [0,5), [1,4) and [2,3). For drop 10, k becomes 3, and that last slice is [3,3).
    const long long ends = static_cast<long long>((length + 1) / 2);
    const long long k = std::min(half, ends);
    for (long long i = 0; i <= k; ++i) {
        const std::size_t begin = static_cast<std::size_t>(i);
        const std::size_t end = length >= begin ? length - begin : 0;
        // max keeps begin <= end, so a crossed pair gives an empty slice rather than an inverted
        // one.
        result.push_back({begin, std::max(begin, end)});
    }
    return result;
}

}  // namespace vorlan::tensors::scoring
