// The body of an outbound request whose length is not declared. The client waits up to
// 200 ms for its first byte: an immediate end means no body at all; a byte, or silence,
// means the body goes out with chunked framing as it arrives.
#pragma once

#include "core/error.hpp"
#include "http/body.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace pf::http::client {

class Connection;

class RequestBody {
public:
    static constexpr std::chrono::milliseconds firstByteWait{200};

    RequestBody() = default;  // no body

    // Starts reading the first byte of `reader` (null: no body) and waits for it up to
    // `firstByteWait`. Fails only when that read fails.
    static boost::asio::awaitable<core::Result<RequestBody>> probe(std::shared_ptr<BodyReader> reader);

    // Whether the request goes out with a body (chunked).
    bool present() const { return first_ != nullptr; }
    // Whether the body can be sent again: none, or one that ended without a byte.
    bool reproducible() const { return first_ == nullptr || endedEmpty_; }

    // Writes the body as chunks and the last chunk on `conn`, reading the rest of the
    // body as it arrives. A reader's error is returned as it is.
    boost::asio::awaitable<core::Status> writeChunked(Connection& conn);

    struct FirstRead;

private:
    std::shared_ptr<BodyReader> reader_;
    std::shared_ptr<FirstRead> first_;
    bool endedEmpty_ = false;
};

}  // namespace pf::http::client
