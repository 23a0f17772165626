// A byte stream whose transport is hidden: plain TCP, TLS over TCP, or TLS inside
// another TLS session (a tunnel through an https proxy). It satisfies Asio's
// AsyncReadStream and AsyncWriteStream, so asio::ssl::stream and Beast work on it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace pf::http {

namespace asio = boost::asio;
using boost::system::error_code;

class TlsSocket;

class Stream {
public:
    using executor_type = asio::any_io_executor;
    using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

    virtual ~Stream() = default;
    virtual executor_type get_executor() = 0;
    // Closes the transport at once; pending operations complete with an error.
    virtual void close() = 0;
    // How many bytes a read would find without waiting for the peer, as far as the transport
    // can tell cheaply; zero when none or when it cannot tell.
    virtual std::size_t readable() { return 0; }
    // Whether a read may stay pending while another thread writes: true for a bare socket,
    // whose two directions are independent; a TLS session's state is shared by both.
    virtual bool readsBesideWrites() const { return false; }
    // The TCP socket when the stream is that socket itself, with nothing between (no TLS,
    // no bytes read ahead); null otherwise.
    virtual asio::ip::tcp::socket* plainSocket() { return nullptr; }
    // The stream itself when it is TLS straight on a TCP socket; null otherwise.
    virtual TlsSocket* tlsSocket() { return nullptr; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) { readSome(b, std::move(handler)); }, token,
            firstBuffer<asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer b) { writeSome(b, std::move(handler)); }, token,
            firstBuffer<asio::const_buffer>(buffers));
    }

protected:
    virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void writeSome(asio::const_buffer buffer, IoHandler handler) = 0;

private:
    template <class Buffer, class Sequence>
    static Buffer firstBuffer(const Sequence& s) {
        for (auto it = asio::buffer_sequence_begin(s); it != asio::buffer_sequence_end(s); ++it)
            if (Buffer(*it).size() != 0) return Buffer(*it);
        return Buffer();
    }
};

class StreamHandle;

// What a read of a wrapped stream finds without waiting: a TCP socket asks the kernel, a
// TLS stream inside a tunnel (defined with the TLS client) adds what it has decrypted;
// other streams cannot tell.
std::size_t readableBytes(asio::ssl::stream<StreamHandle>& tls);
template <class Other>
std::size_t readableBytes(Other&) {
    return 0;
}
template <class Protocol, class Executor>
std::size_t readableBytes(asio::basic_stream_socket<Protocol, Executor>& socket) {
    error_code ec;
    const std::size_t n = socket.available(ec);
    return ec ? 0 : n;
}

// Wraps any Asio stream (a tcp::socket, an ssl::stream<...>) as a Stream. `closeFn`
// closes the lowest transport of the wrapped stream.
template <class Inner>
class StreamOf final : public Stream {
public:
    explicit StreamOf(Inner inner) : inner_(std::move(inner)) {}
    Inner& inner() { return inner_; }
    executor_type get_executor() override { return inner_.get_executor(); }
    void close() override {
        error_code ignored;
        inner_.lowest_layer().close(ignored);
    }
    std::size_t readable() override { return readableBytes(inner_); }
    bool readsBesideWrites() const override { return std::is_same_v<Inner, asio::ip::tcp::socket>; }
    asio::ip::tcp::socket* plainSocket() override {
        if constexpr (std::is_same_v<Inner, asio::ip::tcp::socket>)
            return &inner_;
        else
            return nullptr;
    }

protected:
    void readSome(asio::mutable_buffer b, IoHandler h) override { inner_.async_read_some(b, std::move(h)); }
    void writeSome(asio::const_buffer b, IoHandler h) override { inner_.async_write_some(b, std::move(h)); }

private:
    Inner inner_;
};

// An owning handle that lets a Stream be the next layer of asio::ssl::stream.
class StreamHandle {
public:
    using executor_type = Stream::executor_type;
    using lowest_layer_type = StreamHandle;

    explicit StreamHandle(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
    executor_type get_executor() { return s_->get_executor(); }
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }
    void close(error_code&) { s_->close(); }
    Stream& get() { return *s_; }

    template <class B, class T>
    auto async_read_some(const B& b, T&& t) {
        return s_->async_read_some(b, std::forward<T>(t));
    }
    template <class B, class T>
    auto async_write_some(const B& b, T&& t) {
        return s_->async_write_some(b, std::forward<T>(t));
    }

private:
    std::unique_ptr<Stream> s_;
};

// A stream that gives back, before anything else, bytes that were read from `inner` ahead
// of their use (those that came after a proxy's reply head, for the tunnel they begin).
class ReadAheadStream final : public Stream {
public:
    ReadAheadStream(std::unique_ptr<Stream> inner, std::string ahead)
        : inner_(std::move(inner)), ahead_(std::move(ahead)) {}
    executor_type get_executor() override { return inner_->get_executor(); }
    void close() override { inner_->close(); }
    std::size_t readable() override { return ahead_.size() - used_ + inner_->readable(); }

protected:
    void readSome(asio::mutable_buffer b, IoHandler h) override {
        if (used_ == ahead_.size()) {
            if (used_ != 0) {  // all given back: the room goes too
                std::string().swap(ahead_);
                used_ = 0;
            }
            inner_->async_read_some(b, std::move(h));
            return;
        }
        const std::size_t n = std::min(b.size(), ahead_.size() - used_);
        std::copy_n(ahead_.data() + used_, n, static_cast<char*>(b.data()));
        used_ += n;
        // Completes as the inner stream would: on the handler's executor, never within the
        // call that starts the read.
        asio::post(inner_->get_executor(), asio::append(std::move(h), error_code(), n));
    }
    void writeSome(asio::const_buffer b, IoHandler h) override { inner_->async_write_some(b, std::move(h)); }

private:
    std::unique_ptr<Stream> inner_;
    std::string ahead_;
    std::size_t used_ = 0;
};

// `s` itself when nothing was read ahead; else `s` behind a ReadAheadStream.
inline std::unique_ptr<Stream> withReadAhead(std::unique_ptr<Stream> s, std::string ahead) {
    if (ahead.empty()) return s;
    return std::make_unique<ReadAheadStream>(std::move(s), std::move(ahead));
}

}  // namespace pf::http
