// The strict base64 decoder: never crashes, reports an offset inside the input, and what it
// accepts re-encodes to the input (line breaks removed; the character before the padding
// may differ in its unused low bits).
#include "trust/base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = 0;
        std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto decoded = pf::trust::decodeBase64(in);
    if (!decoded) {
        constexpr std::string_view prefix = "illegal base64 data at input byte ";
        const std::string& msg = decoded.error().message();
        require(msg.starts_with(prefix));
        require(std::strtoull(msg.c_str() + prefix.size(), nullptr, 10) <= size);
        return 0;
    }
    std::string stripped;
    for (char c : in)
        if (c != '\r' && c != '\n') stripped += c;
    std::string again = encode(*decoded);
    require(again.size() == stripped.size());
    std::size_t pad = stripped.find('=');
    std::size_t last = pad == std::string::npos ? stripped.size() : pad - 1;
    for (std::size_t i = 0; i < stripped.size(); ++i) require(i == last || again[i] == stripped[i]);
    return 0;
}
