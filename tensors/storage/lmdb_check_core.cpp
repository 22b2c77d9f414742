#include "tensors/storage/lmdb_check_core.hpp"

#include <cstring>
#include <string_view>
#include <vector>

namespace vorlan::storage {
namespace {

// The on-disk layout: a 16-byte page header (page number, pad, flags, lower
// and upper bounds of the free space, or the page count of an overflow run),
// then on a meta page the meta record: magic, version, address, map size, the
// free-page and main database records (48 bytes each: pad holding the page
// size in the first, flags, depth, page counts, entries, root), the last page
// used and the transaction number. On branch and leaf pages the header is
// followed by 16-bit offsets of the nodes; a node is an 8-byte header (low and
// high 16 bits of the value size or child page, flags, key size), the key,
// then the value or the 8-byte number of its first overflow page.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kFlagsAt = 10, kLowerAt = 12, kUpperAt = 14;
constexpr std::uint16_t kBranch = 0x01, kLeaf = 0x02, kMeta = 0x08;
constexpr std::uint16_t kTransient = 0x10 | 0x4000 | 0x8000;  // dirty, loose, kept
constexpr std::uint16_t kBigData = 0x01;
constexpr std::size_t kMagicAt = kHeader, kVersionAt = kHeader + 4;
constexpr std::size_t kDatabasesAt = kHeader + 24, kDatabaseSize = 48, kRootInDatabase = 40;
constexpr std::size_t kLastPageAt = kDatabasesAt + 2 * kDatabaseSize, kTransactionAt = kLastPageAt + 8;
constexpr std::size_t kMetaEnd = kTransactionAt + 8;
constexpr std::size_t kNode = 8;
constexpr std::uint32_t kMagic = 0xBEEFC0DE, kVersion = 1;
constexpr std::uint64_t kNoPage = ~std::uint64_t{0};
constexpr std::uint64_t kSmallestPage = 512, kLargestPage = 65536;
constexpr int kMainDatabase = 1;

template <class T>
T read_at(std::string_view bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

struct Meta {
    std::uint32_t page_size = 0;
    std::uint64_t last = 0, main_root = kNoPage, transaction = 0;
};

// The problem of the meta page `page`, whose page size must be `expected`
// when that is not 0.
std::string meta_problem(std::string_view page, int number, std::uint64_t file_size, std::uint32_t expected,
                         Meta &meta) {
    const std::string which = "meta page " + std::to_string(number);
    if (page.size() < kMetaEnd) return which + " lies past the end of the file";
    if (!(read_at<std::uint16_t>(page, kFlagsAt) & kMeta)) return which + " is not a meta page";
    if (read_at<std::uint32_t>(page, kMagicAt) != kMagic) return which + " has no LMDB magic number";
    if (read_at<std::uint32_t>(page, kVersionAt) != kVersion) return which + " has an unknown version";
    const std::uint32_t size = read_at<std::uint32_t>(page, kDatabasesAt);
    if (size < kSmallestPage || size > kLargestPage || (size & (size - 1)) != 0) {
        return which + " has an impossible page size";
    }
    if (expected != 0 && size != expected) return which + " has another page size than meta page 0";
    const std::uint64_t pages = file_size / size;
    if (pages < 2) return "the file is smaller than its two meta pages";
    const std::uint64_t last = read_at<std::uint64_t>(page, kLastPageAt);
    if (last < 1 || last >= pages) return which + " names a last page past the end of the file";
    for (int database = 0; database < 2; ++database) {
        const std::uint64_t root =
            read_at<std::uint64_t>(page, kDatabasesAt + database * kDatabaseSize + kRootInDatabase);
        if (root == kNoPage) continue;
        if (root < 2 || root > last) {
            return which + " names a root page " + (root > last ? "past its last page" : "among the meta pages");
        }
    }
    meta.page_size = size;
    meta.last = last;
    meta.main_root =
        read_at<std::uint64_t>(page, kDatabasesAt + kMainDatabase * kDatabaseSize + kRootInDatabase);
    meta.transaction = read_at<std::uint64_t>(page, kTransactionAt);
    return "";
}

// Walks the tree below `root` as the library reads it, each page once.
std::string tree_problem(const Meta &meta, const LmdbReader &read) {
    if (meta.main_root == kNoPage) return "";
    const std::size_t size = meta.page_size;
    const std::uint64_t end = (meta.last + 1) * size;  // within the file (checked with the meta page)
    std::vector<bool> seen(static_cast<std::size_t>(meta.last) + 1, false);
    std::vector<std::uint64_t> pending{meta.main_root};
    std::string bytes;
    while (!pending.empty()) {
        const std::uint64_t number = pending.back();
        pending.pop_back();
        const std::string which = "page " + std::to_string(number);
        if (seen[static_cast<std::size_t>(number)]) return which + " is reached twice in the tree";
        seen[static_cast<std::size_t>(number)] = true;
        if (!read(number * size, size, bytes)) return which + " cannot be read";
        if (bytes.size() < size) return which + " lies past the end of the file";
        const std::string_view page(bytes);
        // Bits the library keeps only in memory are left out.
        const std::uint16_t flags = read_at<std::uint16_t>(page, kFlagsAt) & ~kTransient;
        const bool branch = flags == kBranch;
        if (!branch && flags != kLeaf) return which + " is neither a branch nor a plain leaf page";
        const std::size_t lower = read_at<std::uint16_t>(page, kLowerAt);
        const std::size_t upper = read_at<std::uint16_t>(page, kUpperAt);
        if (lower < kHeader || lower > upper || upper > size || (lower - kHeader) % 2 != 0) {
            return which + " has impossible bounds";
        }
        const std::size_t count = (lower - kHeader) / 2;
        if (branch && count == 0) return which + " is a branch page without children";
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = read_at<std::uint16_t>(page, kHeader + 2 * i);
            if (at < upper || at + kNode > size) return which + " has a node outside its page";
            const std::uint64_t low = read_at<std::uint16_t>(page, at);
            const std::uint64_t high = read_at<std::uint16_t>(page, at + 2);
            const std::uint16_t node_flags = read_at<std::uint16_t>(page, at + 4);
            const std::size_t key = read_at<std::uint16_t>(page, at + 6);
            if (at + kNode + key > size) return which + " has a key past its page";
            if (branch) {
                const std::uint64_t child = low | (high << 16) | (std::uint64_t{node_flags} << 32);
                if (child < 2 || child > meta.last) return which + " names a child page past the last page";
                pending.push_back(child);
                continue;
            }
            const std::uint64_t value = low | (high << 16);
            if (node_flags == 0) {
                if (at + kNode + key + value > size) return which + " has a value past its page";
            } else if (node_flags == kBigData) {
                if (at + kNode + key + 8 > size) return which + " has a value past its page";
                const std::uint64_t first = read_at<std::uint64_t>(page, at + kNode + key);
                if (first < 2 || first > meta.last || first * size + kHeader + value > end) {
                    return which + " names a value past the last page";
                }
            } else {
                return which + " holds a sub-database or duplicate keys";
            }
        }
    }
    return "";
}

}  // namespace

std::string lmdb_problem(std::uint64_t file_size, const LmdbReader &read) {
    std::string first_page, second_page;
    if (!read(0, kLargestPage, first_page)) return "meta page 0 cannot be read";
    Meta first, second;
    std::string problem = meta_problem(first_page, 0, file_size, 0, first);
    if (!problem.empty()) return problem;
    if (!read(first.page_size, first.page_size, second_page)) return "meta page 1 cannot be read";
    problem = meta_problem(second_page, 1, file_size, first.page_size, second);
    if (!problem.empty()) return problem;
    // The library reads the meta page of the later transaction, the first on a tie.
    return tree_problem(second.transaction > first.transaction ? second : first, read);
}

}  // namespace vorlan::storage
