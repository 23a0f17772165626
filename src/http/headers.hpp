// An ordered multimap of HTTP header fields: several values per name, kept in the order
// they were added; names compared without regard to ASCII case.
//
// The fields live in one contiguous byte store, each as a record: the name's length and the
// value's length (variable-length integers, one byte each below 128), then the name's and
// the value's bytes. A head of many short fields thus costs about its own size, with no
// allocation per field; lookups walk the records, as they walked a list before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pf::http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen in
// upper case, the rest in lower case. A name holding a byte that may not appear in a
// header name (space, colon, control, non-ASCII ...) is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Whether the `size` bytes at `a` and at `b` are the same but for the case of ASCII letters.
bool equalBytesIgnoreCase(const char* a, const char* b, std::size_t size);

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && equalBytesIgnoreCase(a.data(), b.data(), a.size());
}

class Headers {
public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    // Walks the fields in insertion order. Views stay valid until the next change.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        using pointer = const Field*;
        using reference = const Field&;

        Iterator() = default;
        const Field& operator*() const { return field_; }
        const Field* operator->() const { return &field_; }
        Iterator& operator++() {
            load(next_);
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        friend class Headers;
        Iterator(const char* at, const char* end) : end_(end) { load(at); }
        void load(const char* at);

        const char* at_ = nullptr;
        const char* next_ = nullptr;
        const char* end_ = nullptr;
        Field field_;
    };

    Headers() = default;
    Headers(const Headers&) = default;
    Headers& operator=(const Headers&) = default;
    // A moved-from Headers is empty.
    Headers(Headers&& other) noexcept : bytes_(std::move(other.bytes_)), count_(other.count_) { other.clear(); }
    Headers& operator=(Headers&& other) noexcept {
        bytes_ = std::move(other.bytes_);
        count_ = other.count_;
        other.clear();
        return *this;
    }

    void add(std::string_view name, std::string_view value);
    // Adds with the name in canonical form (see canonicalHeaderKey), without a temporary.
    void addCanonical(std::string_view name, std::string_view value);
    // Appends every field of `other`, in its order; takes over its store when this one is empty.
    void append(Headers&& other);
    void set(std::string_view name, std::string_view value);  // replaces every value
    void remove(std::string_view name);
    bool has(std::string_view name) const { return get(name).has_value(); }
    // The first value, or nothing when the name is absent.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;

    Iterator begin() const { return Iterator(bytes_.data(), bytes_.data() + bytes_.size()); }
    Iterator end() const {
        const char* e = bytes_.data() + bytes_.size();
        return Iterator(e, e);
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() {
        bytes_.clear();
        count_ = 0;
    }
    // Bytes of the store: names and values plus a few bytes per field.
    std::size_t storedBytes() const { return bytes_.size(); }
    // Room for `bytes` of records without growing the store again.
    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    // Gives back the room the store grew beyond its records, when that is more than a little.
    void shrinkToFit() {
        if (bytes_.capacity() - bytes_.size() > keptSlack) bytes_.shrink_to_fit();
    }

    // Calls `f(const Field&)` with each field in the order in which heads are written on the
    // wire: ordered by name (byte order), values of one name in their own order. Small heads
    // are ordered on the stack; a large one costs four bytes per field while `f` runs.
    template <class F>
    void forEachSorted(F&& f) const {
        std::array<std::uint32_t, onStack> small;
        std::vector<std::uint32_t> large;
        std::span<std::uint32_t> order(small.data(), count_ <= onStack ? count_ : 0);
        if (count_ > onStack) {
            large.resize(count_);
            order = large;
        }
        sortRecords(order);
        for (std::uint32_t at : order) f(fieldAt(at));
    }

private:
    static constexpr std::size_t keptSlack = 4096;
    // Heads of up to this many fields are ordered for the wire on the stack.
    static constexpr std::size_t onStack = 32;

    void appendRecord(std::string_view name, std::string_view value);
    bool inStore(std::string_view s) const;
    Field fieldAt(std::uint32_t offset) const;
    void sortRecords(std::span<std::uint32_t> order) const;

    std::string bytes_;
    std::size_t count_ = 0;
};

}  // namespace pf::http
