#include "trust/tls_client.hpp"

#include "core/text.hpp"
#include "http/awaitable.hpp"
#include "http/tls_socket.hpp"
#include "trust/fips.hpp"
#include "trust/tls_verify.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <optional>
#include <stdexcept>

namespace pf::http {

// Bytes already decrypted, or any that wait below (the rest of a record a server wrote whole).
std::size_t readableBytes(boost::asio::ssl::stream<StreamHandle>& tls) {
    const int pending = SSL_pending(tls.native_handle());
    return pending > 0 ? static_cast<std::size_t>(pending) : tls.next_layer().get().readable();
}

}  // namespace pf::http

namespace pf::trust {
namespace {

namespace asio = boost::asio;
using http::Stream;
using http::StreamHandle;
// TLS on a bare TCP socket runs on the socket itself (http::TlsSocket), without Asio's TLS
// stream and its buffers. TLS inside a tunnel runs on the tunnel's Stream.
using TlsOnStream = asio::ssl::stream<StreamHandle>;

// What one handshake verifies against, and the verification failure it met, if any.
struct HandshakeState {
    ServerIdentity id;
    std::optional<core::Error> failure;
};

int stateIndex() {
    static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

// Replaces OpenSSL's chain verification for every handshake of the configuration.
int verifyPeer(X509_STORE_CTX* ctx, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* state = ssl ? static_cast<HandshakeState*>(SSL_get_ex_data(ssl, stateIndex())) : nullptr;
    if (state == nullptr) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    core::Status s = verifyServerChain(ctx, state->id);
    if (s) return 1;
    state->failure = s.error();
    return 0;
}

// Signed certificate timestamps are requested but not evaluated.
int acceptTimestamps(const CT_POLICY_EVAL_CTX*, const STACK_OF(SCT) *, void*) { return 1; }

void require(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(std::string("TLS client configuration: cannot set ") + what);
}

SSL_CTX* newContext(const TrustPool& pool) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) throw std::runtime_error("TLS client configuration: cannot create a context");
    require(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), "the lowest version");
    require(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION), "the highest version");
    // Key sizes and signature hashes are judged by the chain checks with the policy's own
    // texts; OpenSSL's security levels would refuse some of them first with theirs.
    SSL_CTX_set_security_level(ctx, 0);
    require(SSL_CTX_set_cipher_list(ctx, fips::kTls12Ciphers), "the TLS 1.2 cipher suites");
    require(SSL_CTX_set_ciphersuites(ctx, fips::kTls13Suites), "the TLS 1.3 cipher suites");
    require(SSL_CTX_set1_groups_list(ctx, fips::kGroups), "the key-exchange groups");
    require(SSL_CTX_set1_sigalgs_list(ctx, fips::kSignatureSchemes), "the signature schemes");
    // Without the strict flag OpenSSL lets a TLS 1.2 server sign with a SHA-1 scheme the
    // client never offered.
    SSL_CTX_set_cert_flags(ctx, SSL_CERT_FLAG_TLS_STRICT);
    // No tickets, no renegotiation, no compression; encrypt-then-MAC only concerns CBC
    // suites, which are never offered. Servers without secure renegotiation are still
    // accepted: this client never renegotiates.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_LEGACY_SERVER_CONNECT);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    require(SSL_CTX_set_ct_validation_callback(ctx, acceptTimestamps, nullptr), "timestamp requests");
    require(static_cast<int>(SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp)), "status requests");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
    X509_STORE* store = pool.newStore();
    if (store == nullptr) throw std::runtime_error("TLS client configuration: cannot build the trust store");
    SSL_CTX_set_cert_store(ctx, store);
    return ctx;
}

bool isParseFailure(SSL* ssl, unsigned long code) {
    if (SSL_get_state(ssl) != TLS_ST_CR_CERT) return false;
    int lib = ERR_GET_LIB(code);
    return lib == ERR_LIB_ASN1 || lib == ERR_LIB_X509 ||
           (lib == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERT_LENGTH_MISMATCH);
}

// The error of a failed handshake: a verification failure as the checks gave it, the
// policy's texts for parameters the server must not choose, else OpenSSL's own reason.
core::Error handshakeError(const boost::system::error_code& ec, const HandshakeState& state, SSL* ssl) {
    if (state.failure) return *state.failure;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return core::Error("EOF");
    if (ec.category() != asio::error::get_ssl_category()) return core::Error(ec.message());
    auto code = static_cast<unsigned long>(ec.value());
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason ? reason : ec.message();
    if (isParseFailure(ssl, code))
        return core::Error(
            core::format("tls: failed to parse certificate from server: x509: malformed certificate: %s", text));
    if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(code)) {
            case SSL_R_WRONG_CIPHER_RETURNED:
            case SSL_R_UNKNOWN_CIPHER_RETURNED:
                return core::Error("tls: server chose an unconfigured cipher suite");
            case SSL_R_BAD_KEY_SHARE:
                if (SSL_get_state(ssl) == TLS_ST_CR_SRVR_HELLO)
                    return core::Error("tls: server selected unsupported group");
                break;
            case SSL_R_WRONG_CURVE:
                return core::Error("tls: server selected unsupported curve");
            case SSL_R_WRONG_SIGNATURE_TYPE:
                return core::Error("tls: certificate used with invalid signature algorithm");
            case SSL_R_UNEXPECTED_EOF_WHILE_READING:
                return core::Error("EOF");
            default:
                break;
        }
    }
    return core::Error("tls: " + text);
}

class PolicyTlsConnector final : public http::TlsConnector {
public:
    explicit PolicyTlsConnector(TrustPoolPtr pool) : pool_(std::move(pool)), ctx_(newContext(*pool_)) {}
    ~PolicyTlsConnector() override { SSL_CTX_free(ctx_); }
    PolicyTlsConnector(const PolicyTlsConnector&) = delete;
    PolicyTlsConnector& operator=(const PolicyTlsConnector&) = delete;

    asio::awaitable<core::Result<std::unique_ptr<Stream>>> handshake(std::unique_ptr<Stream> stream,
                                                                     std::string serverName) const override {
        HandshakeState state{ServerIdentity::parse(serverName), std::nullopt};
        if (!state.id.isIp() && state.id.host.empty())
            co_return core::Error("tls: no server name to verify the certificate against");
        SSL* ssl = SSL_new(ctx_);
        if (ssl == nullptr) co_return core::Error("tls: cannot create a connection");
        if (asio::ip::tcp::socket* socket = stream->plainSocket()) {
            auto tls = std::make_unique<http::TlsSocket>(std::move(*socket), ssl);  // owns ssl from here
            stream.reset();
            if (!configure(ssl, state)) co_return core::Error("tls: cannot set the server name");
            auto [ec] = co_await tls->async_handshake(http::asTuple);
            co_return finish(std::move(tls), ec, ssl, state);
        }
        TlsOnStream tls(StreamHandle(std::move(stream)), ssl);  // owns ssl from here
        if (!configure(ssl, state)) co_return core::Error("tls: cannot set the server name");
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, http::asTuple);
        co_return finish(std::make_unique<http::StreamOf<TlsOnStream>>(std::move(tls)), ec, ssl, state);
    }

private:
    // After the handshake on `tls`, whose SSL object is `ssl`: the secured stream, or the
    // error with the transport closed.
    static core::Result<std::unique_ptr<Stream>> finish(std::unique_ptr<Stream> tls,
                                                        const boost::system::error_code& ec, SSL* ssl,
                                                        HandshakeState& state) {
        SSL_set_ex_data(ssl, stateIndex(), nullptr);
        if (!ec) return tls;
        core::Error e = handshakeError(ec, state, ssl);
        tls->close();
        return e;
    }

    // Server name indication carries host names only (never an IP literal, never a
    // trailing dot); verification matches the name against subject alternative names.
    static bool configure(SSL* ssl, HandshakeState& state) {
        const ServerIdentity& id = state.id;
        if (!id.isIp() && SSL_set_tlsext_host_name(ssl, id.host.c_str()) != 1) return false;
        if (!applyVerifyParams(SSL_get0_param(ssl), id)) return false;
        return SSL_set_ex_data(ssl, stateIndex(), &state) == 1;
    }

    TrustPoolPtr pool_;
    SSL_CTX* ctx_;
};

}  // namespace

http::TlsConnectorPtr makeTlsConnector(TrustPoolPtr pool) {
    if (!pool) throw std::invalid_argument("makeTlsConnector: no trust pool");
    initialiseFips();
    return std::make_shared<const PolicyTlsConnector>(std::move(pool));
}

}  // namespace pf::trust
