// A message body read as a stream: the inbound request body handed to the upstream
// client, and the upstream response body relayed to the caller.
#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pf::http {

// The rest of a body as it stands on a plain TCP socket, for a relay that moves it on
// without reading it (see splice.hpp): no byte of it is buffered, nothing needs decoding,
// and it ends after a known count.
class RawBodySource {
public:
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    // Bytes of the body still on the socket.
    virtual std::uint64_t remaining() const = 0;
    // `n` bytes were taken from the socket; `ec`: the read that failed after them. The body
    // ends once the last byte is taken, and fails with the read's error (an early end of
    // stream reads "unexpected EOF"), which is returned.
    virtual core::Status taken(std::uint64_t n, const boost::system::error_code& ec) = 0;

protected:
    ~RawBodySource() = default;
};

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads up to buffer.size() bytes. Zero bytes without an error means the body ended.
    virtual boost::asio::awaitable<core::Result<std::size_t>> read(boost::asio::mutable_buffer buffer) = 0;
    // The rest of the body is not wanted. Safe to call more than once; a later read fails.
    virtual void close() = 0;
    // read() when it needs no wait (bytes buffered already, the end, a failure met before):
    // its outcome, without a coroutine; nullopt, with nothing read, when read() must be used.
    virtual std::optional<core::Result<std::size_t>> readNow(boost::asio::mutable_buffer) { return std::nullopt; }
    // True when the body is known to have ended: the next read returns zero bytes without
    // waiting. False while that is not known yet.
    virtual bool atEnd() const { return false; }
    // True when the next read is known to return bytes without waiting for the peer (they
    // are buffered or have arrived already). False when it may wait, or cannot be told.
    virtual bool readyNow() { return false; }
    // The rest of the body as raw bytes on a TCP socket, when it stands so now; null
    // otherwise (nothing to say, or bytes buffered or to be decoded first).
    virtual RawBodySource* rawSource() { return nullptr; }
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
