// Test driver for the TLS client policy: connects to HOST:PORT over TCP and runs the
// policy's handshake for SERVER_NAME with the certificates of BUNDLE as the trust pool.
// With INNER_SERVER_NAME, a second handshake for that name runs inside the first TLS
// session (as through an https proxy whose tunnel leads to the inner server).
//
//   tls-probe HOST PORT SERVER_NAME BUNDLE [INNER_SERVER_NAME]
//   tls-probe --module     prints "module <the cryptographic module>" (trust::cryptoModule)
//
// Prints "OK <protocol> <cipher>" and exits 0, or prints the error's message, then
// "kind <kind>" (the certificate-failure kind found among its causes, or "none"), and
// exits 1. Usage and setup errors exit 2.
#include "core/error.hpp"
#include "http/stream.hpp"
#include "http/tls_socket.hpp"
#include "trust/fips.hpp"
#include "trust/tls_client.hpp"
#include "trust/trust_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

namespace asio = boost::asio;
using namespace pf;
// TLS straight on a socket, and TLS inside a tunnel (on the outer session's Stream).
using TlsOnStream = asio::ssl::stream<http::StreamHandle>;

namespace {

const char* kindName(core::CertFailure k) {
    switch (k) {
        case core::CertFailure::CertificateInvalid:
            return "certificate-invalid";
        case core::CertFailure::UnknownAuthority:
            return "unknown-authority";
        case core::CertFailure::HostnameMismatch:
            return "hostname-mismatch";
        case core::CertFailure::SystemRootsUnavailable:
            return "system-roots-unavailable";
        case core::CertFailure::None:
            break;
    }
    return "none";
}

core::CertFailure kindOf(const core::Error& e) {
    core::CertFailure found = core::CertFailure::None;
    e.any([&](const core::Error& x) {
        if (x.certFailure() != core::CertFailure::None) found = x.certFailure();
        return found != core::CertFailure::None;
    });
    return found;
}

SSL* sslOf(http::Stream& s) {
    if (auto* direct = dynamic_cast<http::TlsSocket*>(&s)) return direct->native_handle();
    return dynamic_cast<http::StreamOf<TlsOnStream>&>(s).inner().native_handle();
}

struct Args {
    std::string host, port, serverName, bundle, innerName;
};

asio::awaitable<int> probe(const Args& a, http::TlsConnectorPtr tls) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    asio::ip::tcp::socket socket(ex);
    try {
        co_await asio::async_connect(socket, co_await resolver.async_resolve(a.host, a.port, asio::use_awaitable),
                                     asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        std::cout << "connect: " << e.code().message() << "\nkind none\n";
        co_return 1;
    }
    std::unique_ptr<http::Stream> stream = std::make_unique<http::StreamOf<asio::ip::tcp::socket>>(std::move(socket));
    auto result = co_await tls->handshake(std::move(stream), a.serverName);
    if (result && !a.innerName.empty()) result = co_await tls->handshake(std::move(*result), a.innerName);
    if (!result) {
        std::cout << result.error().message() << "\nkind " << kindName(kindOf(result.error())) << "\n";
        co_return 1;
    }
    SSL* ssl = sslOf(**result);
    std::cout << "OK " << SSL_get_version(ssl) << " " << SSL_get_cipher_name(ssl) << "\n";
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    trust::initialiseFips();
    if (argc == 2 && std::string_view(argv[1]) == "--module") {
        std::cout << "module " << trust::cryptoModule() << "\n";
        return 0;
    }
    if (argc != 5 && argc != 6) {
        std::cerr << "usage: tls-probe HOST PORT SERVER_NAME BUNDLE [INNER_SERVER_NAME]\n";
        return 2;
    }
    Args a{argv[1], argv[2], argv[3], argv[4], argc == 6 ? argv[5] : ""};
    std::ifstream in(a.bundle, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    auto pool = std::make_shared<trust::TrustPool>();
    if (!in || !pool->appendPem(pem.str())) {
        std::cerr << "tls-probe: no certificate in " << a.bundle << "\n";
        return 2;
    }
    asio::io_context io;
    int status = 2;
    asio::co_spawn(io, probe(a, trust::makeTlsConnector(pool)), [&](std::exception_ptr e, int s) {
        if (e) std::rethrow_exception(e);
        status = s;
    });
    io.run();
    return status;
}
