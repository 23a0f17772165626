// The response head that almost every origin sends, read in one pass straight into the
// field store, without Beast's parser: the status line "HTTP/1.0" or "HTTP/1.1", a final
// status from 200 to 599 and a reason of printable ASCII; plain field lines (HeadLines);
// at most one Content-Length, of digits only;
// Connection and Proxy-Connection fields of "close" or "keep-alive" alone; no
// Transfer-Encoding and no folded line. Such a head reads here exactly as Beast's parser
// reads it (the response fuzz target checks both on every input it makes). Any other head
// is declined and left to Beast's parser, which reads it, or refuses it with its own error.
#pragma once

#include "http/headers.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pf::http::client {

// What a response head says about the exchange, as Beast's parser reports it.
struct HeadFacts {
    int status = 0;
    bool keepAlive = false;
    std::optional<std::uint64_t> contentLength;
    bool complete = false;  // no body follows (the reply to HEAD, 204, 304, Content-Length 0)
};

// `head` is the whole head, up to and including its empty line. On success its fields have
// been added to `fields`, names in canonical form; `fields` must be empty on the call, and is
// empty again when the head is declined.
std::optional<HeadFacts> readPlainHead(std::string_view head, bool headRequest, Headers& fields);

}  // namespace pf::http::client
