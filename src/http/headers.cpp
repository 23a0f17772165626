#include "http/headers.hpp"

#include <algorithm>

namespace pf::http {
namespace {

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
    for (unsigned char c : name)
        if (!isTokenChar(c)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& ch : out) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (upper && c >= 'a' && c <= 'z') c -= 32;
        else if (!upper && c >= 'A' && c <= 'Z') c += 32;
        ch = static_cast<char>(c);
        upper = (c == '-');
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

bool Headers::has(std::string_view name) const { return get(name) != nullptr; }

const std::string* Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (equalsIgnoreCase(f.name, name)) return &f.value;
    return nullptr;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_)
        if (equalsIgnoreCase(f.name, name)) out.emplace_back(f.value);
    return out;
}

std::vector<const Headers::Field*> Headers::sorted() const {
    std::vector<const Field*> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(&f);
    std::stable_sort(out.begin(), out.end(),
                     [](const Field* a, const Field* b) { return a->name < b->name; });
    return out;
}

}  // namespace pf::http
