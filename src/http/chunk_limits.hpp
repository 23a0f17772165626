// Bounds on what a chunked body makes its reader hold before the parser takes it: a
// chunk-size line with its extensions, and the trailer section after the last chunk. The
// parser waits for each of them whole, so without a bound a peer that never ends one
// would make the reader buffer without end. Both sides apply them: to request bodies from
// callers and to response bodies from upstream.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace pf::http {

inline constexpr std::size_t maxChunkLine = 4096;       // size digits and extensions
inline constexpr std::size_t maxTrailerSection = 4096;  // its fields, without the final empty line

// Whether the chunk-size line whose extensions the parser reports is too long. The parser
// gives the extensions as a view into its input, which starts at `inputStart`, right after
// the size's hex digits: the line is measured from those digits to its end.
inline bool chunkLineTooLong(const char* inputStart, std::string_view extensions) {
    const char* start = extensions.data();
    while (start > inputStart && std::isxdigit(static_cast<unsigned char>(start[-1]))) --start;
    return static_cast<std::size_t>(extensions.data() + extensions.size() - start) > maxChunkLine;
}

// Bytes the parser left unconsumed wait for the end of a line: a chunk-size line (after
// the line end of the chunk before it), or, once the last chunk's line is whole, the end
// of the trailer section. True when they already run past the bound of either.
inline bool chunkPendingTooLong(std::string_view pending) {
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    std::size_t nl = pending.find('\n');
    if (nl == std::string_view::npos) return pending.size() > maxChunkLine + 1;  // + its CR
    std::size_t line = nl != 0 && pending[nl - 1] == '\r' ? nl - 1 : nl;
    return line > maxChunkLine || pending.size() - (nl + 1) > maxTrailerSection + 2;
}

// Whether a trailer section that began at `trailerStart` (after the last chunk's line)
// and ended before `end` was longer than its bound; + 2: the empty line that closes it.
inline bool trailerTooLong(const char* trailerStart, const char* end) {
    return trailerStart != nullptr && static_cast<std::size_t>(end - trailerStart) > maxTrailerSection + 2;
}

}  // namespace pf::http
