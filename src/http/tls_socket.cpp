#include "http/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pf::http {
namespace {

// OpenSSL reads a caller's queue of errors as the cause of the next failure: a queue left
// by other work on this thread is cleared before a call, at the price of a look only.
void clearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

bool retryable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

BIO_METHOD* TlsSocket::bioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket of a TLS stream");
        if (m == nullptr || BIO_meth_set_read(m, bioRead) != 1 || BIO_meth_set_write(m, bioWrite) != 1 ||
            BIO_meth_set_ctrl(m, bioCtrl) != 1)
            throw std::runtime_error("TLS stream: cannot make its BIO method");
        return m;
    }();
    return method;
}

int TlsSocket::bioRead(BIO* bio, char* data, int size) {
    auto* s = static_cast<TlsSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t n = std::min(static_cast<std::size_t>(size), s->inEnd_ - s->inBegin_);
    if (n == 0) {
        BIO_set_retry_read(bio);  // the operation reads the socket and calls again
        return -1;
    }
    std::memcpy(data, s->input_.get() + s->inBegin_, n);
    s->inBegin_ += n;
    if (s->inBegin_ == s->inEnd_) s->inBegin_ = s->inEnd_ = 0;
    return static_cast<int>(n);
}

int TlsSocket::bioWrite(BIO* bio, const char* data, int size) {
    auto* s = static_cast<TlsSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n =
        ::send(s->socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (retryable(errno))
        BIO_set_retry_write(bio);
    else
        s->socketErrno_ = errno;
    return -1;
}

long TlsSocket::bioCtrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // every write is on its way once sent
}

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL* ssl)
    : socket_(std::move(socket)), ssl_(ssl), input_(new char[inputSize]) {
    BIO* bio = BIO_new(bioMethod());
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw std::runtime_error("TLS stream: cannot make its BIO");
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);  // the SSL object owns it
    // OpenSSL takes what the input buffer holds in one call, not a record header first.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl_);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

void TlsSocket::close() {
    error_code ignored;
    socket_.close(ignored);
}

std::size_t TlsSocket::readable() {
    const int pending = SSL_pending(ssl_);
    if (pending > 0) return static_cast<std::size_t>(pending);
    // Records OpenSSL read ahead, or that wait in the input buffer, decrypt without a wait
    // (how many of their bytes are data is not known before: at least one is counted).
    if (SSL_has_pending(ssl_) != 0 || inEnd_ != inBegin_) return 1;
    return readableBytes(socket_);
}

asio::mutable_buffer TlsSocket::inputRoom() {
    if (inBegin_ != 0) {
        std::memmove(input_.get(), input_.get() + inBegin_, inEnd_ - inBegin_);
        inEnd_ -= inBegin_;
        inBegin_ = 0;
    }
    return asio::buffer(input_.get() + inEnd_, inputSize - inEnd_);
}

error_code TlsSocket::endOfTransport() const {
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
}

// One call into OpenSSL, `call(&n)` returning what it returned, with the error queue and the
// BIO's errno fresh for it.
template <class Call>
TlsSocket::Step TlsSocket::run(Call call) {
    clearErrors();
    socketErrno_ = 0;
    std::size_t n = 0;
    const int ok = call(&n);
    return stepOf(ok, n);
}

TlsSocket::Step TlsSocket::handshakeStep() {
    return run([this](std::size_t*) { return SSL_do_handshake(ssl_); });
}

TlsSocket::Step TlsSocket::readStep(asio::mutable_buffer b) {
    if (b.size() == 0) return {};
    return run([&](std::size_t* n) { return SSL_read_ex(ssl_, b.data(), b.size(), n); });
}

TlsSocket::Step TlsSocket::writeStep(asio::const_buffer b) {
    if (b.size() == 0) return {};
    return run([&](std::size_t* n) { return SSL_write_ex(ssl_, b.data(), b.size(), n); });
}

// A step that needed no wait gives its outcome; one that would wait, nothing.
bool TlsSocket::doneAtOnce(const Step& step, error_code& ec, std::size_t& n) {
    if (step.want != Want::Nothing) return false;
    ec = step.ec;
    n = step.n;
    return true;
}

bool TlsSocket::writeNow(asio::const_buffer b, error_code& ec, std::size_t& n) {
    return socket_.is_open() && doneAtOnce(writeStep(b), ec, n);  // a closed socket: the operation reports it
}

bool TlsSocket::readNow(asio::mutable_buffer b, error_code& ec, std::size_t& n) {
    if (!socket_.is_open() || (SSL_has_pending(ssl_) == 0 && inEnd_ == inBegin_)) return false;
    return doneAtOnce(readStep(b), ec, n);
}

// `ok` is what the call returned (1 for success, whatever the call's kind), `n` its bytes.
TlsSocket::Step TlsSocket::stepOf(int ok, std::size_t n) {
    if (ok == 1) return {Want::Nothing, {}, n};
    const int kind = SSL_get_error(ssl_, ok);
    switch (kind) {
        case SSL_ERROR_WANT_READ:
            return {Want::Read, {}, 0};
        case SSL_ERROR_WANT_WRITE:
            return {Want::Write, {}, 0};
        case SSL_ERROR_ZERO_RETURN:
            return {Want::Nothing, asio::error::eof, 0};
        default:
            break;
    }
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    error_code ec;
    if (kind == SSL_ERROR_SSL || (kind == SSL_ERROR_SYSCALL && code != 0)) {
        // The transport ended with no close_notify: a truncation, as the TLS stream of
        // Asio reports it.
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            ec = asio::ssl::error::stream_truncated;
        else
            ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
    } else if (kind == SSL_ERROR_SYSCALL) {
        ec = socketErrno_ != 0 ? error_code(socketErrno_, asio::error::get_system_category())
                               : error_code(asio::ssl::error::stream_truncated);
    } else {
        ec = asio::ssl::error::unexpected_result;
    }
    return {Want::Nothing, ec, 0};
}

}  // namespace pf::http
