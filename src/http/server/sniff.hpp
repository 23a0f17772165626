// Content sniffing: the media type of a reply body guessed from its first bytes, for
// replies whose handler set neither Content-Type nor Content-Encoding.
#pragma once

#include <string_view>

namespace pf::http::server {

// Looks at no more than the first 512 bytes. Falls back to "text/plain; charset=utf-8"
// for text and "application/octet-stream" for anything with binary bytes.
std::string_view detectContentType(std::string_view data);

}  // namespace pf::http::server
