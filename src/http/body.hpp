// A message body read as a stream: the inbound request body handed to the upstream
// client, and the upstream response body relayed to the caller.
#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>

namespace pf::http {

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads up to buffer.size() bytes. Zero bytes without an error means the body ended.
    virtual boost::asio::awaitable<core::Result<std::size_t>> read(boost::asio::mutable_buffer buffer) = 0;
    // The rest of the body is not wanted. Safe to call more than once; a later read fails.
    virtual void close() = 0;
    // True when the body is known to have ended: the next read returns zero bytes without
    // waiting. False while that is not known yet.
    virtual bool atEnd() const { return false; }
    // True when the next read is known to return bytes without waiting for the peer (they
    // are buffered or have arrived already). False when it may wait, or cannot be told.
    virtual bool readyNow() { return false; }
};

// A body without bytes: it has ended before its first read.
class EmptyBody final : public BodyReader {
public:
    boost::asio::awaitable<core::Result<std::size_t>> read(boost::asio::mutable_buffer) override {
        co_return std::size_t{0};
    }
    void close() override {}
    bool atEnd() const override { return true; }
};

}  // namespace pf::http
