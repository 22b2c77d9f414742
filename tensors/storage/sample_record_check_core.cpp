#include "tensors/storage/sample_record_check_core.hpp"

#include <vector>

namespace vorlan::storage {
namespace {

constexpr unsigned char kFlagRef = 0x80;

// A back-reference target: the expansion of the object, known once it is read.
struct Reference {
    std::uint64_t size;
    bool complete;
};

// A container being read: its items still to come (a dictionary ends at its
// end mark instead), the expansion of what it holds so far and its place in
// the reference table (-1: not marked for reference).
struct Open {
    bool dictionary;
    std::uint64_t remaining;
    std::uint64_t total;
    long long reference;
};

class Walk {
public:
    Walk(const unsigned char *data, std::size_t size, std::uint64_t limit, std::vector<Reference> &references,
         std::vector<Open> &open)
        : data_(data), size_(size), limit_(limit), references_(references), open_(open) {
        references_.clear();
        open_.clear();
    }

    RecordCheck run() {
        const RecordFault fault = walk();
        if (fault != RecordFault::none) return {fault, fault == RecordFault::foreign_type ? foreign_ : char(0)};
        if (foreign_) return {RecordFault::foreign_type, foreign_};
        return {};
    }

private:
    std::size_t left() const { return size_ - at_; }

    bool int32(long long &out) {
        if (left() < 4) return false;
        const std::uint32_t value = static_cast<std::uint32_t>(data_[at_]) |
                                    (static_cast<std::uint32_t>(data_[at_ + 1]) << 8) |
                                    (static_cast<std::uint32_t>(data_[at_ + 2]) << 16) |
                                    (static_cast<std::uint32_t>(data_[at_ + 3]) << 24);
        at_ += 4;
        out = static_cast<std::int32_t>(value);
        return true;
    }

    bool skip(std::uint64_t count) {
        if (count > left()) return false;
        at_ += static_cast<std::size_t>(count);
        return true;
    }

    // A length of one byte, then that many bytes.
    bool short_text() {
        if (left() < 1) return false;
        const unsigned char length = data_[at_++];
        return skip(length);
    }

    // A length of four bytes, then that many bytes.
    RecordFault long_text() {
        long long length = 0;
        if (!int32(length)) return RecordFault::too_short;
        if (length < 0) return RecordFault::bad_size;
        return skip(static_cast<std::uint64_t>(length)) ? RecordFault::none : RecordFault::too_short;
    }

    void foreign(unsigned char type) {
        if (!foreign_) foreign_ = static_cast<char>(type);
    }

    std::uint64_t add(std::uint64_t a, std::uint64_t b) const {
        return (a >= limit_ || b >= limit_ - a) ? limit_ : a + b;
    }

    // An object of expansion `size` has been read: it counts in the container
    // that holds it, which may be complete with it, and so on outwards.
    RecordFault finished(std::uint64_t size) {
        for (;;) {
            if (open_.empty()) {
                done_ = true;
                return size >= limit_ ? RecordFault::too_large : RecordFault::none;
            }
            Open &parent = open_.back();
            parent.total = add(parent.total, size);
            if (parent.total >= limit_) return RecordFault::too_large;
            if (parent.dictionary || --parent.remaining > 0) return RecordFault::none;
            size = close();
        }
    }

    // Ends the innermost open container; gives its expansion.
    std::uint64_t close() {
        const Open ended = open_.back();
        open_.pop_back();
        if (ended.reference >= 0) references_[static_cast<std::size_t>(ended.reference)] = {ended.total, true};
        return ended.total;
    }

    RecordFault open(bool dictionary, std::uint64_t count, bool flagged) {
        long long reference = -1;
        if (flagged) {
            reference = static_cast<long long>(references_.size());
            references_.push_back({0, false});
        }
        open_.push_back({dictionary, count, 1, reference});
        if (!dictionary && count == 0) return finished(close());
        return RecordFault::none;
    }

    // A leaf of expansion 1; marked ones take their place in the table.
    RecordFault leaf(bool flagged) {
        if (flagged) references_.push_back({1, true});
        return finished(1);
    }

    RecordFault object() {
        if (left() < 1) return RecordFault::too_short;
        const unsigned char code = data_[at_++];
        const unsigned char type = code & static_cast<unsigned char>(~kFlagRef);
        const bool flagged = (code & kFlagRef) != 0;
        long long number = 0;
        switch (type) {
        case 'N':
        case 'T':
        case 'F':
            // Singletons: marshal keeps no reference to them, marked or not.
            return finished(1);
        case '.':
        case 'S':
            foreign(type);
            return finished(1);
        case 'i':
            return skip(4) ? leaf(flagged) : RecordFault::too_short;
        case 'I':
        case 'g':
            return skip(8) ? leaf(flagged) : RecordFault::too_short;
        case 'f':
            return short_text() ? leaf(flagged) : RecordFault::too_short;
        case 'y':
            foreign(type);
            return skip(16) ? leaf(flagged) : RecordFault::too_short;
        case 'x':
            foreign(type);
            return short_text() && short_text() ? leaf(flagged) : RecordFault::too_short;
        case 'l': {
            // The digit count carries the sign; two bytes a digit.
            if (!int32(number)) return RecordFault::too_short;
            const std::uint64_t digits = static_cast<std::uint64_t>(number < 0 ? -number : number);
            return skip(2 * digits) ? leaf(flagged) : RecordFault::too_short;
        }
        case 's':
            foreign(type);
            [[fallthrough]];
        case 'u':
        case 't':
        case 'a':
        case 'A': {
            const RecordFault fault = long_text();
            return fault == RecordFault::none ? leaf(flagged) : fault;
        }
        case 'z':
        case 'Z':
            return short_text() ? leaf(flagged) : RecordFault::too_short;
        case 'r': {
            if (!int32(number)) return RecordFault::too_short;
            if (number < 0 || static_cast<std::uint64_t>(number) >= references_.size()) {
                return RecordFault::bad_reference;
            }
            const Reference &target = references_[static_cast<std::size_t>(number)];
            if (!target.complete) return RecordFault::holds_itself;
            return finished(target.size);
        }
        case ')':
            if (left() < 1) return RecordFault::too_short;
            number = data_[at_++];
            break;
        case '(':
        case '[':
        case '<':
        case '>':
            if (!int32(number)) return RecordFault::too_short;
            if (number < 0) return RecordFault::bad_size;
            if (type == '<' || type == '>') foreign(type);
            break;
        case '{':
            foreign(type);
            return open(true, 0, flagged);
        case '0':
            // Ends the dictionary being read, where a key or a value would come.
            if (open_.empty() || !open_.back().dictionary) return RecordFault::null_object;
            return finished(close());
        case 'c':
            foreign(type);
            return RecordFault::foreign_type;
        default:
            return RecordFault::unknown_type;
        }
        // Every item takes at least one byte.
        if (static_cast<std::uint64_t>(number) > left()) return RecordFault::too_short;
        return open(false, static_cast<std::uint64_t>(number), flagged);
    }

    // Plain leaves (ints, binary floats, None and bools) inside a list or
    // tuple, but its last item, taken in one run: each counts one, and a
    // marked int or float takes its place in the table.
    void plain_leaves() {
        if (open_.empty() || open_.back().dictionary) return;
        Open &parent = open_.back();
        std::uint64_t taken = 0;
        while (parent.remaining - taken > 1 && at_ < size_) {
            const unsigned char code = data_[at_];
            const unsigned char type = code & static_cast<unsigned char>(~kFlagRef);
            std::size_t length = 0;
            if (type == 'g') {
                length = 9;
            } else if (type == 'i') {
                length = 5;
            } else if (code == 'N' || code == 'T' || code == 'F') {
                length = 1;
            }
            if (length == 0 || length > left()) break;
            if (code & kFlagRef) references_.push_back({1, true});
            at_ += length;
            ++taken;
        }
        parent.remaining -= taken;
        parent.total = add(parent.total, taken);
    }

    RecordFault walk() {
        while (!done_) {
            plain_leaves();
            if (!open_.empty() && open_.back().total >= limit_) return RecordFault::too_large;
            const RecordFault fault = object();
            if (fault != RecordFault::none) return fault;
        }
        return RecordFault::none;
    }

    const unsigned char *data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint64_t limit_;
    bool done_ = false;
    char foreign_ = 0;
    std::vector<Reference> &references_;
    std::vector<Open> &open_;
};

}  // namespace

RecordCheck check_sample_record(const unsigned char *data, std::size_t size, std::uint64_t limit) {
    // The tables of the last check on this thread, kept for their room while
    // it stays small; the room a large record took goes with its check.
    constexpr std::size_t kKeptRoom = 4096;
    thread_local std::vector<Reference> references;
    thread_local std::vector<Open> open;
    const RecordCheck check = Walk(data, size, limit, references, open).run();
    if (references.capacity() > kKeptRoom) std::vector<Reference>().swap(references);
    if (open.capacity() > kKeptRoom) std::vector<Open>().swap(open);
    return check;
}

const char *foreign_type_name(char type) {
    switch (type) {
    case '{': return "a dict";
    case '<': return "a set";
    case '>': return "a frozenset";
    case 'c': return "a code object";
    case 's': return "bytes";
    case 'x':
    case 'y': return "a complex number";
    case '.': return "Ellipsis";
    case 'S': return "StopIteration";
    default: return "a value of another type";
    }
}

}  // namespace vorlan::storage
