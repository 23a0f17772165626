/*
 * Guesses a body's media type by putting its first bytes through a fixed sequence of tests, where
 * the first match decides. Markup is looked for first, past leading whitespace; the signature
 * tables and the other format checks then work from the very first byte. Input that matches
 * nothing is called text or binary by its control bytes. The returned views point at string
 * literals, so they outlive the data examined.
 */
#include "http/server/sniff.hpp"

#include <cstdint>

namespace pf::http::server {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t sniffLength = 512;

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

std::string_view skipWhitespace(std::string_view d) {
    std::size_t i = 0;
    while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) ++i;
    return d.substr(i);
}

// An HTML tag opening (letters matched without case), then a space or '>'.
bool htmlTag(std::string_view d, std::string_view tag) {
    d = skipWhitespace(d);
    // One byte beyond the tag must be present: a body of just "<HTML" (5 bytes) fails, since 6 are
    // needed.
    if (d.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char want = static_cast<unsigned char>(tag[i]);
        unsigned char got = static_cast<unsigned char>(d[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters are folded: '1' (0x31)
        // in "<H1" would become 0x11 and never match.
        if (want >= 'A' && want <= 'Z') got &= 0xDF;
        if (want != got) return false;
    }
    // Keeps a short tag from matching a longer one: "<BR>" fails against "<B" because the next
    // byte is 'R'.
    char next = d[tag.size()];
    return next == ' ' || next == '>';
}

// Every byte of `d` masked with `mask` equals `pattern` (all three compared up to the
// pattern's length).
bool masked(std::string_view d, std::string_view mask, std::string_view pattern) {
    if (d.size() < pattern.size()) return false;
    // The mask must be at least as long as the pattern. Where a mask byte is zero the pattern byte
    // must be zero too, or the entry could never match.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pattern[i]))
            return false;
    return true;
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool mp4(std::string_view d) {
    if (d.size() < 12) return false;
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
    std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // The whole box has to lie within the sniffed bytes, which keeps the reads below in range. A
    // size of 0 passes here, but the loop then never runs.
    if (d.size() < boxSize || boxSize % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each; comparing three accepts both "mp41" and "mp42". With a box size
    // of 24 the offsets compared are 8, 16 and 20.
    for (std::size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the minor version, not a brand
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, as do bytes from 0x20
// up, so UTF-8 is not taken for binary.
bool looksBinary(std::string_view d) {
    for (unsigned char b : skipWhitespace(d))
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
    return false;
}

struct Exact {
    std::string_view prefix;
    std::string_view type;
};

// Exact leading bytes, in the order they are tried.
constexpr Exact exactSignatures[] = {
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The sv suffix keeps the literal's full length; a conversion from a char pointer would stop at
// the first zero byte and leave an empty prefix that matches any input.
constexpr Exact binarySignatures[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
};

struct Masked {
    std::string_view mask;
    std::string_view pattern;
    std::string_view type;
};

constexpr Masked boms[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"sv},
};

// RIFF and FORM entries ignore bytes 4 to 7 and are told apart by what follows. Some literals are
// split because a hex escape takes in the hex digits after it: "\x00AIFF" would read as "\x00A"
// and then "IFF".
constexpr Masked imagesAndMedia[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff"sv},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "video/avi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
};

constexpr Exact fontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"OTTO"sv, "font/otf"sv},
    {"ttcf"sv, "font/collection"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00"
     "asm"sv,
     "application/wasm"sv},
};

// Letters must be upper case here, because htmlTag folds only the body's bytes.
constexpr std::string_view htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

template <std::size_t N>
const Exact* findExact(std::string_view d, const Exact (&table)[N]) {
    for (const auto& s : table)
        if (d.starts_with(s.prefix)) return &s;
    return nullptr;
}

template <std::size_t N>
const Masked* findMasked(std::string_view d, const Masked (&table)[N]) {
    for (const auto& s : table)
        if (masked(d, s.mask, s.pattern)) return &s;
    return nullptr;
}

// The font signature of an embedded OpenType file: "LP" after 34 arbitrary bytes.
bool embeddedOpenType(std::string_view d) { return d.size() >= 36 && d.substr(34, 2) == "LP"; }

}  // namespace

std::string_view detectContentType(std::string_view data) {
    std::string_view d = data.substr(0, sniffLength);
    for (auto tag : htmlTags)
        if (htmlTag(d, tag)) return "text/html; charset=utf-8";
    if (skipWhitespace(d).starts_with("<?xml")) return "text/xml; charset=utf-8";
    if (auto* s = findExact(d, exactSignatures)) return s->type;
    // Has to precede looksBinary: UTF-16 text often holds zero bytes, which would make it binary.
    if (auto* s = findMasked(d, boms)) return s->type;
    if (auto* s = findExact(d, binarySignatures)) return s->type;
    if (auto* s = findMasked(d, imagesAndMedia)) return s->type;
    if (mp4(d)) return "video/mp4";
    if (d.starts_with("\x1A\x45\xDF\xA3")) return "video/webm";
    if (embeddedOpenType(d)) return "application/vnd.ms-fontobject";
    if (auto* s = findExact(d, fontsAndArchives)) return s->type;
    // Comes last because many signatures hold control bytes: "PK\x03\x04" would otherwise end as
    // application/octet-stream.
    return looksBinary(d) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace pf::http::server
