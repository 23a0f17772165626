// TLS straight on a TCP socket, without Asio's TLS stream: OpenSSL reads the records from
// this stream's own input buffer, which the socket's reads fill (one recv per arrival, no
// wait armed when the bytes are there), and writes its records to the socket at once from
// its own buffer (send that never blocks and never raises SIGPIPE). Nothing else holds a
// copy of them.
//
// Errors read as Asio's TLS stream gives them: an orderly close_notify as eof, an end of
// the transport without one as stream_truncated, OpenSSL's first queued error in the ssl
// category, a socket error as its errno. One operation at a time (a TLS session's reads
// and writes share its state); close() lets a pending one end with operation_aborted.
#pragma once

#include "http/stream.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <type_traits>

namespace pf::http {

class TlsSocket final : public Stream {
public:
    // Takes `ssl` (configured, not yet connected) and drives it on `socket`.
    TlsSocket(asio::ip::tcp::socket socket, SSL* ssl);
    ~TlsSocket() override;
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    SSL* native_handle() { return ssl_; }
    executor_type get_executor() override { return socket_.get_executor(); }
    void close() override;
    std::size_t readable() override;
    TlsSocket* tlsSocket() override { return this; }

    // The client's handshake; completes with the error as described above.
    template <class Token>
    auto async_handshake(Token&& token) {
        return asio::async_compose<Token, void(error_code)>(Op<Handshake>{this, {}}, token, socket_);
    }
    template <class Token>
    auto async_read_some(asio::mutable_buffer b, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(Op<Read>{this, {b}}, token, socket_);
    }
    template <class Token>
    auto async_write_some(asio::const_buffer b, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(Op<Write>{this, {b}}, token, socket_);
    }

    // A write that OpenSSL completes at once (the socket takes its records): its outcome in
    // `ec` and `n`, without an operation. False when the call must wait for the socket; the
    // same bytes must then go through async_write_some, which makes the same call again, as
    // OpenSSL asks of a write it could not finish.
    bool writeNow(asio::const_buffer b, error_code& ec, std::size_t& n);
    // A read served from what this stream holds already (records received, bytes decrypted):
    // its outcome in `ec` and `n`, without an operation. False, with nothing read, when it
    // would have to read the socket.
    bool readNow(asio::mutable_buffer b, error_code& ec, std::size_t& n);

protected:
    void readSome(asio::mutable_buffer b, IoHandler h) override { async_read_some(b, std::move(h)); }
    void writeSome(asio::const_buffer b, IoHandler h) override { async_write_some(b, std::move(h)); }

private:
    // What one call into OpenSSL came to: done (with its error and bytes), or a wait for
    // the socket to become readable or writable before the same call is made again.
    enum class Want { Nothing, Read, Write };
    struct Step {
        Want want = Want::Nothing;
        error_code ec;
        std::size_t n = 0;
    };
    Step handshakeStep();
    Step readStep(asio::mutable_buffer b);
    Step writeStep(asio::const_buffer b);
    template <class Call>
    Step run(Call call);
    Step stepOf(int ok, std::size_t n);
    static bool doneAtOnce(const Step& step, error_code& ec, std::size_t& n);

    struct Handshake {
        Step step(TlsSocket& s) { return s.handshakeStep(); }
    };
    struct Read {
        asio::mutable_buffer b;
        Step step(TlsSocket& s) { return s.readStep(b); }
    };
    struct Write {
        asio::const_buffer b;
        Step step(TlsSocket& s) { return s.writeStep(b); }
    };

    // One operation as a composed operation: the call into OpenSSL; while it wants input, a
    // read of the socket into the input buffer; while it wants to write, a wait for room;
    // then the completion (posted when nothing was waited for, so that it never runs
    // inside the call that starts the operation).
    template <class Kind>
    struct Op {
        TlsSocket* s;
        Kind kind;
        bool waited = false;
        bool finished = false;
        bool reading = false;  // the socket read of the input buffer is what completed
        Step result{};

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
            if (!finished) {
                if (reading) {
                    reading = false;
                    s->inEnd_ += n;
                    if (ec == asio::error::eof) ec = s->endOfTransport();
                }
                if (ec) {
                    result.ec = ec;
                } else if (!s->socket_.is_open()) {
                    result.ec = asio::error::bad_descriptor;
                } else {
                    result = kind.step(*s);
                    // A cancellation that came while the last read completed (the peer sent
                    // a record with nothing for the caller, a session ticket say) is not
                    // missed by the next one.
                    if (result.want != Want::Nothing && self.cancelled() != asio::cancellation_type::none)
                        result = {Want::Nothing, asio::error::operation_aborted, 0};
                    if (result.want == Want::Read) {
                        waited = reading = true;
                        s->socket_.async_read_some(s->inputRoom(), std::move(self));
                        return;
                    }
                    if (result.want == Want::Write) {
                        waited = true;
                        s->socket_.async_wait(asio::socket_base::wait_write, std::move(self));
                        return;
                    }
                }
                finished = true;
                if (!waited) {
                    // Queued like a socket's completion, then run where the handler runs.
                    asio::post(s->socket_.get_executor(),
                               [self = std::move(self)]() mutable { asio::dispatch(std::move(self)); });
                    return;
                }
            }
            if constexpr (std::is_same_v<Kind, Handshake>)
                self.complete(result.ec);
            else
                self.complete(result.ec, result.n);
        }
    };

    // Room at the end of the input buffer, its bytes moved to the front first.
    asio::mutable_buffer inputRoom();
    // The error for a transport that ended: eof after the peer's close_notify, else a truncation.
    error_code endOfTransport() const;

    static BIO_METHOD* bioMethod();
    static int bioRead(BIO* bio, char* data, int size);
    static int bioWrite(BIO* bio, const char* data, int size);
    static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

    // Several records a read: a 64 KiB body arrives in one or two reads (Asio's TLS stream
    // held about as much in its four buffers of 17 KiB).
    static constexpr std::size_t inputSize = 64 * 1024;

    asio::ip::tcp::socket socket_;
    SSL* ssl_;
    int socketErrno_ = 0;            // errno of the BIO's last failed send
    std::unique_ptr<char[]> input_;  // bytes read from the socket that OpenSSL has not taken
    std::size_t inBegin_ = 0, inEnd_ = 0;
};

}  // namespace pf::http
