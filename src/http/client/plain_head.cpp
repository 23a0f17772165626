/*
 * Parses a common response head in one pass and derives how its body ends. After the status line,
 * fields go into the store as they are read, while Content-Length and the connection fields are
 * also noted; the empty line turns these notes into HeadFacts. A head declined midway leaves the
 * loop by break, so that the fields already added are cleared.
 */
#include "http/client/plain_head.hpp"

#include "http/head_lines.hpp"

namespace pf::http::client {
namespace {

// Digits of a Content-Length taken here; a longer one (which may overflow) goes to Beast.
constexpr std::size_t maxLengthDigits = 18;

bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "HTTP/1.x DDD reason": the version's minor digit and a final status; a reason of
// printable ASCII.
bool statusLine(std::string_view line, bool& http11, int& status) {
    // The shortest match, "HTTP/1.1 200 " with an empty reason, has 13 characters; the size test
    // must come before the fixed indexes.
    if (line.size() < 13 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') || line[8] != ' ' ||
        line[12] != ' ')
        return false;
    http11 = line[7] == '1';
    status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        status = status * 10 + (line[i] - '0');
    }
    if (status < 200 || status > 599) return false;
    // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (too large).
    for (char c : line.substr(13))
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

}  // namespace

std::optional<HeadFacts> readPlainHead(std::string_view head, bool headRequest, Headers& fields) {
    HeadLines lines(head);
    HeadFacts out;
    bool http11 = false;
    std::string_view start;
    if (!lines.startLine(start) || !statusLine(start, http11, out.status)) return std::nullopt;
    ConnectionTokens connection;
    HeadLines::Field f;
    for (;;) {
        if (lines.atEmptyLine()) {
            if (!lines.finish()) break;  // declined below
            out.complete =
                headRequest || out.status == 204 || out.status == 304 || (out.contentLength && *out.contentLength == 0);
            // With a body but no length, only the close marks the end, so the connection cannot be
            // kept: a 200 without Content-Length gives keepAlive false.
            const bool toTheClose = !out.complete && !out.contentLength;
            out.keepAlive = connection.keptAlive(http11) && !toTheClose;
            return out;
        }
        if (!lines.field(f)) break;
        const FieldKind kind = kindOf(f.name);
        if (kind == FieldKind::ContentLength) {
            // A repeated length is declined even when equal. Eighteen digits stay below 10^18, so
            // the sum below cannot overflow 64 bits.
            if (out.contentLength || f.value.empty() || f.value.size() > maxLengthDigits || !allDigits(f.value)) break;
            std::uint64_t n = 0;
            for (char c : f.value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
            out.contentLength = n;
        } else if (kind == FieldKind::Connection) {
            if (!connection.note(f.value)) break;
        } else if (kind == FieldKind::TransferEncoding) {
            break;
        }
        addField(fields, f);
    }
    fields.clear();
    return std::nullopt;
}

}  // namespace pf::http::client
