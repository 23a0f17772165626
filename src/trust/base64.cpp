#include "trust/base64.hpp"

#include "core/text.hpp"

#include <array>
#include <cstdint>

namespace pf::trust {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeAlphabet() {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    constexpr std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < chars.size(); ++i)
        t[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kAlphabet = makeAlphabet();

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

core::Error illegalAt(std::size_t offset) {
    return core::Error(core::format("illegal base64 data at input byte %d", offset));
}

void skipLineBreaks(std::string_view in, std::size_t& i) {
    while (i < in.size() && isLineBreak(in[i])) ++i;
}

// Appends the first `count` bytes (1 to 3) of the 24-bit group formed by `digits`.
void emit(std::string& out, const std::uint8_t (&digits)[4], int count) {
    std::uint32_t group = (std::uint32_t{digits[0]} << 18) | (std::uint32_t{digits[1]} << 12) |
                          (std::uint32_t{digits[2]} << 6) | digits[3];
    for (int k = 0; k < count; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
}

}  // namespace

// The input is read in quanta of four alphabet characters; line breaks inside a quantum
// are skipped but still count in offsets. Where a failure is reported:
//  - a byte outside the alphabet (not a line break, not '='): that byte's offset;
//  - '=' as the first or second character of a quantum: the offset of that '=';
//  - after a first '=' in third place, the input ends (line breaks skipped): the input's
//    length; another byte instead of the second '=': the offset of the byte before it;
//  - anything but line breaks after the padding: the offset of that byte;
//  - the input ends inside a quantum: the input's length minus the number of alphabet
//    characters the quantum had read ("QUJDR" fails at 4, "QUJDR\nE" at 5).
core::Result<std::string> decodeBase64(std::string_view in) {
    std::string out;
    out.reserve(in.size() / 4 * 3);
    std::size_t i = 0;
    const std::size_t n = in.size();
    std::uint8_t digits[4] = {0, 0, 0, 0};
    int have = 0;  // alphabet characters read in the current quantum
    while (true) {
        if (i == n) {
            if (have == 0) return out;
            return illegalAt(n - static_cast<std::size_t>(have));
        }
        char c = in[i++];
        std::uint8_t d = kAlphabet[static_cast<unsigned char>(c)];
        if (d != kInvalid) {
            digits[have++] = d;
            if (have == 4) {
                emit(out, digits, 3);
                have = 0;
            }
            continue;
        }
        if (isLineBreak(c)) continue;
        if (c != '=' || have < 2) return illegalAt(i - 1);
        if (have == 2) {  // a second '=' must follow, line breaks aside
            skipLineBreaks(in, i);
            if (i == n) return illegalAt(n);
            if (in[i] != '=') return illegalAt(i - 1);
            ++i;
        }
        skipLineBreaks(in, i);
        if (i < n) return illegalAt(i);
        digits[have] = 0;
        digits[3] = 0;
        emit(out, digits, have - 1);
        return out;
    }
}

}  // namespace pf::trust
