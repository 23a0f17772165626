#include "http/headers.hpp"

#include "core/text.hpp"
#include "http/grammar.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace pf::http {
namespace {

// A store's first allocation: room for the fields of a usual head.
constexpr std::size_t firstRoom = 256;

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Rewrites `name` in canonical form where it holds only token bytes. Most names arrive in
// that form already: one pass finds that out and writes nothing.
void canonicalizeInPlace(char* name, std::size_t size) {
    std::uint8_t wrongCase = lowerLetter;  // the case that must change at this position
    std::size_t i = 0;
    for (; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const std::uint8_t kind = charClass[c];
        if (kind & wrongCase) break;
        if (!(kind & tokenChar)) return;
        wrongCase = c == '-' ? lowerLetter : upperLetter;
    }
    if (i == size) return;
    for (std::size_t j = i; j < size; ++j)
        if (!(charClass[static_cast<unsigned char>(name[j])] & tokenChar)) return;
    for (; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (charClass[c] & wrongCase) name[i] = static_cast<char>(c ^ 0x20);
        wrongCase = c == '-' ? lowerLetter : upperLetter;
    }
}

// Record lengths: seven bits a byte, low bits first, the high bit set on every byte but the last.
char* putLength(char* out, std::size_t n) {
    while (n >= 0x80) {
        *out++ = static_cast<char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    *out++ = static_cast<char>(n);
    return out;
}

const char* getLongLength(const char* in, std::size_t& n) {
    n = 0;
    for (int shift = 0;; shift += 7) {
        unsigned char b = static_cast<unsigned char>(*in++);
        n |= static_cast<std::size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return in;
    }
}

const char* getLength(const char* in, std::size_t& n) {
    const unsigned char b = static_cast<unsigned char>(*in);
    if (b < 0x80) {  // names and values of fewer than 128 bytes: nearly all of them
        n = b;
        return in + 1;
    }
    return getLongLength(in, n);
}

// Reads the record at `at` into `field`; returns where the next record starts.
const char* readRecord(const char* at, Headers::Field& field) {
    std::size_t nameSize = 0, valueSize = 0;
    at = getLength(at, nameSize);
    at = getLength(at, valueSize);
    field.name = std::string_view(at, nameSize);
    field.value = std::string_view(at + nameSize, valueSize);
    return at + nameSize + valueSize;
}

// The first record from `at` on whose name is `name` without regard to case, read into
// `field`; `end` when there is none. Names of another length are passed over unread.
const char* findRecord(const char* at, const char* end, std::string_view name, Headers::Field& field) {
    while (at != end) {
        std::size_t nameSize = 0, valueSize = 0;
        const char* bytes = getLength(getLength(at, nameSize), valueSize);
        if (nameSize == name.size() && equalBytesIgnoreCase(bytes, name.data(), nameSize)) {
            field.name = std::string_view(bytes, nameSize);
            field.value = std::string_view(bytes + nameSize, valueSize);
            return at;
        }
        at = bytes + nameSize + valueSize;
    }
    return end;
}

const char* afterRecord(const Headers::Field& field) { return field.value.data() + field.value.size(); }

std::uint64_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight bytes with their ASCII upper-case letters in lower case, every other byte as it is:
// a byte's high bit, after adding to its low seven bits, tells whether it is 'A' or above
// and whether it is above 'Z'; the letter's 0x20 bit is then set.
std::uint64_t foldCase(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101, highBits = ones * 0x80;
    const std::uint64_t low7 = x & ~highBits;
    const std::uint64_t atLeastA = low7 + ones * (0x80 - 'A');
    const std::uint64_t aboveZ = low7 + ones * (0x80 - 'Z' - 1);
    const std::uint64_t upper = atLeastA & ~aboveZ & ~x & highBits;
    return x | (upper >> 2);
}

bool sameIgnoringCase(std::uint64_t a, std::uint64_t b) { return a == b || foldCase(a) == foldCase(b); }

// The first eight bytes of `name` (zeros past a shorter one) as a number that orders as the
// bytes do: two names whose numbers differ are ordered by them; equal numbers leave it to
// the bytes after.
std::uint64_t orderKey(std::string_view name) {
    if (name.size() >= 8) return __builtin_bswap64(core::loadWord(name.data()));
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return key;
}

}  // namespace

bool equalBytesIgnoreCase(const char* a, const char* b, std::size_t size) {
    if (size >= 8) {  // eight bytes at a time, the last eight overlapping those before
        for (std::size_t i = 0; i + 8 < size; i += 8)
            if (!sameIgnoringCase(core::loadWord(a + i), core::loadWord(b + i))) return false;
        return sameIgnoringCase(core::loadWord(a + size - 8), core::loadWord(b + size - 8));
    }
    if (size >= 4)  // the first four and the last four bytes, overlapping
        return sameIgnoringCase(load32(a) | load32(a + size - 4) << 32, load32(b) | load32(b + size - 4) << 32);
    for (std::size_t i = 0; i < size; ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    canonicalizeInPlace(out.data(), out.size());
    return out;
}

void Headers::Iterator::load(const char* at) {
    at_ = at;
    if (at != end_) next_ = readRecord(at, field_);
}

void Headers::appendRecord(std::string_view name, std::string_view value) {
    char lengths[2 * 10];
    char* end = putLength(putLength(lengths, name.size()), value.size());
    const std::size_t record = static_cast<std::size_t>(end - lengths) + name.size() + value.size();
    // Record offsets are kept in 32 bits while the fields are ordered for the wire.
    if (record > std::numeric_limits<std::uint32_t>::max() - bytes_.size())
        throw std::length_error("header fields too large");
    // One allocation for a usual head rather than growing through several sizes to it.
    if (bytes_.capacity() < firstRoom) bytes_.reserve(firstRoom);
    bytes_.append(lengths, end);
    bytes_.append(name);
    bytes_.append(value);
    ++count_;
}

bool Headers::inStore(std::string_view s) const {
    std::less_equal<const char*> le;
    return !s.empty() && le(bytes_.data(), s.data()) && le(s.data(), bytes_.data() + bytes_.size());
}

void Headers::add(std::string_view name, std::string_view value) {
    if (inStore(name) || inStore(value)) {  // a view of this very store moves as it grows
        add(std::string(name), std::string(value));
        return;
    }
    appendRecord(name, value);
}

void Headers::addCanonical(std::string_view name, std::string_view value) {
    if (inStore(name) || inStore(value)) {
        addCanonical(std::string(name), std::string(value));
        return;
    }
    appendRecord(name, value);
    canonicalizeInPlace(bytes_.data() + bytes_.size() - value.size() - name.size(), name.size());
}

void Headers::append(Headers&& other) {
    if (&other == this) return;
    if (empty()) {
        *this = std::move(other);
        return;
    }
    if (other.bytes_.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size())
        throw std::length_error("header fields too large");
    bytes_ += other.bytes_;
    count_ += other.count_;
    other.clear();
}

void Headers::set(std::string_view name, std::string_view value) {
    if (inStore(name) || inStore(value)) {
        set(std::string(name), std::string(value));
        return;
    }
    remove(name);
    add(name, value);
}

void Headers::remove(std::string_view name) {
    if (inStore(name)) {
        remove(std::string(name));
        return;
    }
    // Kept records slide down over removed ones, in one pass.
    const char* read = bytes_.data();
    const char* const end = read + bytes_.size();
    char* write = bytes_.data();
    Field f;
    for (;;) {
        const char* removed = findRecord(read, end, name, f);
        const auto kept = static_cast<std::size_t>(removed - read);
        if (write != read && kept > 0) std::memmove(write, read, kept);
        write += kept;
        if (removed == end) break;
        --count_;
        read = afterRecord(f);
    }
    bytes_.resize(static_cast<std::size_t>(write - bytes_.data()));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    const char* const end = bytes_.data() + bytes_.size();
    Field f;
    if (findRecord(bytes_.data(), end, name, f) == end) return std::nullopt;
    return f.value;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    const char* const end = bytes_.data() + bytes_.size();
    Field f;
    for (const char* at = findRecord(bytes_.data(), end, name, f); at != end;
         at = findRecord(afterRecord(f), end, name, f))
        out.push_back(f.value);
    return out;
}

Headers::Field Headers::fieldAt(std::uint32_t offset) const {
    Field f;
    readRecord(bytes_.data() + offset, f);
    return f;
}

void Headers::sortRecords(std::span<std::uint32_t> order) const {
    std::size_t n = 0;
    if (order.size() <= onStack) {
        // Insertion sort as the records are read, each name read once and compared by its
        // first eight bytes where they differ; stable: equal names keep their order.
        std::array<std::string_view, onStack> names;
        std::array<std::uint64_t, onStack> keys;
        for (auto it = begin(); it != end(); ++it, ++n) {
            const auto at = static_cast<std::uint32_t>(it.at_ - bytes_.data());
            const std::string_view name = it->name;
            const std::uint64_t key = orderKey(name);
            std::size_t j = n;
            for (; j > 0 && (key < keys[j - 1] || (key == keys[j - 1] && name < names[j - 1])); --j) {
                names[j] = names[j - 1];
                keys[j] = keys[j - 1];
                order[j] = order[j - 1];
            }
            names[j] = name;
            keys[j] = key;
            order[j] = at;
        }
        return;
    }
    for (auto it = begin(); it != end(); ++it) order[n++] = static_cast<std::uint32_t>(it.at_ - bytes_.data());
    auto nameAt = [this](std::uint32_t at) { return fieldAt(at).name; };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return nameAt(a) < nameAt(b); });
}

}  // namespace pf::http
