// Transparent decoding of a gzip-encoded response body, as a stream: each read inflates
// what the next compressed bytes give, nothing is held beyond one input buffer.
#pragma once

#include "http/body.hpp"

#include <memory>

namespace pf::http::client {

// Reads `compressed` and returns the decoded bytes. An empty body decodes to an empty
// one; concatenated gzip members decode one after another.
std::unique_ptr<BodyReader> makeGzipBody(std::unique_ptr<BodyReader> compressed);

}  // namespace pf::http::client
