// An ordered multimap of HTTP header fields: several values per name, kept in the order
// they were added; names compared without regard to ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pf::http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen in
// upper case, the rest in lower case. A name holding a byte that may not appear in a
// header name (space, colon, control, non-ASCII ...) is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    void add(std::string_view name, std::string_view value);
    void set(std::string_view name, std::string_view value);  // replaces every value
    void remove(std::string_view name);
    bool has(std::string_view name) const;
    // The first value, or nullptr when the name is absent.
    const std::string* get(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;
    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    void clear() { fields_.clear(); }

    // The fields ordered by name (byte order), values of one name in their own order:
    // the order in which heads are written on the wire.
    std::vector<const Field*> sorted() const;

private:
    std::vector<Field> fields_;
};

}  // namespace pf::http
