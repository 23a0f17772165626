// TLS straight on a socket against a TLS server on loopback: bytes both ways through
// records and full socket buffers, how each way the peer ends reads, and that an
// operation never completes inside the call that starts it.
#include "http/tls_socket.hpp"

#include "http/awaitable.hpp"
#include "support/cert_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <functional>
#include <optional>
#include <string>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace pf;

namespace {

class TlsSocketTest : public ::testing::Test {
protected:
    TlsSocketTest() {
        auto cert = trust::testing::makeCert("tls-socket-test");
        SSL_CTX_use_certificate(serverCtx.native_handle(), cert.cert.get());
        SSL_CTX_use_PrivateKey(serverCtx.native_handle(), cert.key.get());
        clientCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(clientCtx, SSL_VERIFY_NONE, nullptr);
    }
    ~TlsSocketTest() override { SSL_CTX_free(clientCtx); }

    // Connects a client TlsSocket and a server stream and runs both handshakes.
    void connect() {
        tcp::socket raw(io);
        raw.connect(acceptor.local_endpoint());
        server.emplace(acceptor.accept(), serverCtx);
        client = std::make_unique<http::TlsSocket>(std::move(raw), SSL_new(clientCtx));
        std::optional<error_code> clientDone, serverDone;
        client->async_handshake([&](error_code ec) { clientDone = ec; });
        server->async_handshake(ssl::stream_base::server, [&](error_code ec) { serverDone = ec; });
        runUntil([&] { return clientDone && serverDone; });
        ASSERT_TRUE(clientDone && serverDone);
        ASSERT_FALSE(*clientDone) << clientDone->message();
        ASSERT_FALSE(*serverDone) << serverDone->message();
    }

    // Runs the loop until `done` holds, at most 5 s.
    void runUntil(const std::function<bool()>& done) {
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    }

    // Reads from the client until `want` bytes came or an error: the bytes and the error.
    std::pair<std::string, error_code> readClient(std::size_t want) {
        std::string got;
        std::optional<error_code> end;
        std::function<void()> next;
        std::array<char, 4096> buf;
        next = [&] {
            client->async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) {
                got.append(buf.data(), n);
                if (ec || got.size() >= want)
                    end = ec;
                else
                    next();
            });
        };
        next();
        runUntil([&] { return end.has_value(); });
        EXPECT_TRUE(end.has_value());
        return {got, end.value_or(asio::error::timed_out)};
    }

    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    ssl::context serverCtx{ssl::context::tls_server};
    SSL_CTX* clientCtx = nullptr;
    std::optional<ssl::stream<tcp::socket>> server;
    std::unique_ptr<http::TlsSocket> client;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Four MiB each way at once: many records, and writes that wait for the peer to read.
TEST_F(TlsSocketTest, CarriesBytesBothWaysAtOnce) {
    connect();
    const std::string up = pattern(4 << 20), down = pattern((4 << 20) + 17);
    std::optional<error_code> upSent, downSent;
    std::string atServer(up.size(), '\0');
    std::optional<error_code> serverRead;
    asio::async_write(*client, asio::buffer(up), [&](error_code ec, std::size_t) { upSent = ec; });
    asio::async_write(*server, asio::buffer(down), [&](error_code ec, std::size_t) { downSent = ec; });
    asio::async_read(*server, asio::buffer(atServer), [&](error_code ec, std::size_t) { serverRead = ec; });
    auto [atClient, ec] = readClient(down.size());
    runUntil([&] { return upSent && downSent && serverRead; });
    ASSERT_TRUE(upSent && downSent && serverRead);
    EXPECT_FALSE(*upSent);
    EXPECT_FALSE(*serverRead);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(atClient == down);
    EXPECT_TRUE(atServer == up);
}

// writeNow sends while the socket takes the records and says so; once the peer stops
// reading it gives up without losing a byte, and the same bytes then go through the
// operation, which finishes the write OpenSSL began.
TEST_F(TlsSocketTest, WriteNowUntilTheSocketIsFullThenTheOperation) {
    connect();
    const std::string chunk = pattern(16 * 1024);
    std::string sent;
    error_code ec;
    std::size_t n = 0;
    ASSERT_TRUE(client->writeNow(asio::buffer(chunk), ec, n));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, chunk.size());
    sent += chunk;
    bool full = false;
    for (int i = 0; i < 10000 && !full; ++i) {
        n = 0;
        if (!client->writeNow(asio::buffer(chunk), ec, n)) {
            full = true;
        } else {
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_EQ(n, chunk.size());
            sent += chunk;
        }
    }
    ASSERT_TRUE(full) << "the socket never filled";
    std::optional<error_code> rest;
    asio::async_write(*client, asio::buffer(chunk), [&](error_code e, std::size_t) { rest = e; });
    sent += chunk;
    std::string atServer(sent.size(), '\0');
    std::optional<error_code> serverRead;
    asio::async_read(*server, asio::buffer(atServer), [&](error_code e, std::size_t) { serverRead = e; });
    runUntil([&] { return rest && serverRead; });
    ASSERT_TRUE(rest && serverRead);
    EXPECT_FALSE(*rest);
    EXPECT_FALSE(*serverRead);
    EXPECT_TRUE(atServer == sent);
}

// readNow serves the records that came with an earlier read, in order, and reads nothing
// once the stream holds no more (readable() says which); an operation then reads the next
// ones from the socket.
TEST_F(TlsSocketTest, ReadNowServesRecordsThatCameAlready) {
    connect();
    error_code ec;
    std::size_t n = 0;
    std::array<char, 4096> buf;
    EXPECT_FALSE(client->readNow(asio::buffer(buf), ec, n));  // nothing came yet
    const std::string records = pattern(3000);
    for (int i = 0; i < 3; ++i) asio::write(*server, asio::buffer(records.data() + i * 1000, 1000));
    auto [first, end] = readClient(1);
    ASSERT_FALSE(end);
    std::string got = first;
    if (first.size() < records.size()) {
        EXPECT_GT(client->readable(), 0u);  // what came, read ahead
    }
    while (client->readNow(asio::buffer(buf), ec, n)) {
        ASSERT_FALSE(ec) << ec.message();
        got.append(buf.data(), n);
    }
    EXPECT_TRUE(got == records) << got.size() << " bytes served at once of " << records.size();
    EXPECT_EQ(client->readable(), 0u);
    asio::write(*server, asio::buffer("more", 4));
    auto [later, laterEnd] = readClient(4);
    EXPECT_FALSE(laterEnd);
    EXPECT_EQ(later, "more");
}

// How the reads see each way a server ends, after the bytes it sent before.
TEST_F(TlsSocketTest, EndOfThePeerAsAsioReportsIt) {
    struct Case {
        const char* name;
        std::function<void(ssl::stream<tcp::socket>&)> end;
        error_code expected;
        bool bytesArrive = true;  // a reset may discard what the kernel holds unread
    };
    const std::vector<Case> cases = {
        {"close_notify, then the socket closed",
         [](ssl::stream<tcp::socket>& s) {
             s.async_shutdown([](error_code) {});  // sends close_notify, waits for the client's
         },
         asio::error::eof},
        {"socket closed without close_notify", [](ssl::stream<tcp::socket>& s) { s.lowest_layer().close(); },
         ssl::error::stream_truncated},
        {"socket reset",
         [](ssl::stream<tcp::socket>& s) {
             s.lowest_layer().set_option(asio::socket_base::linger(true, 0));
             s.lowest_layer().close();
         },
         asio::error::connection_reset, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        bool written = false;
        asio::async_write(*server, asio::buffer(std::string_view("last words")), [&](error_code ec, std::size_t) {
            written = !ec;
            c.end(*server);
        });
        runUntil([&] { return written; });
        auto [got, ec] = readClient(1 << 20);
        if (c.bytesArrive) {
            EXPECT_EQ(got, "last words");
        }
        EXPECT_EQ(ec, c.expected) << ec.message();
        // Whatever the server still has under way ends before the next case replaces it.
        error_code ignored;
        server->lowest_layer().close(ignored);
        io.restart();
        io.run_for(std::chrono::seconds(5));
    }
}

// A read that finds its bytes already decrypted completes after the call that starts it
// returns; so does a read called off through its cancellation slot, with operation_aborted.
TEST_F(TlsSocketTest, CompletesOutsideTheStartingCallAndCanBeCalledOff) {
    connect();
    bool written = false;
    asio::async_write(*server, asio::buffer(std::string_view("0123456789")),
                      [&](error_code ec, std::size_t) { written = !ec; });
    runUntil([&] { return written; });
    char part[4];
    std::optional<error_code> first;
    client->async_read_some(asio::buffer(part), [&](error_code e, std::size_t) { first = e; });
    runUntil([&] { return first.has_value(); });
    ASSERT_EQ(first, std::optional<error_code>(error_code()));
    ASSERT_GT(SSL_pending(client->native_handle()), 0);  // the rest of the record waits decrypted
    bool started = false;
    std::optional<bool> inside;
    char rest[16];
    client->async_read_some(asio::buffer(rest), [&](error_code, std::size_t) { inside = !started; });
    started = true;
    runUntil([&] { return inside.has_value(); });
    EXPECT_EQ(inside, std::optional<bool>(false));

    asio::cancellation_signal callOff;
    std::optional<error_code> aborted;
    char byte;
    client->async_read_some(
        asio::buffer(&byte, 1),
        asio::bind_cancellation_slot(callOff.slot(), [&](error_code e, std::size_t) { aborted = e; }));
    io.restart();
    io.poll();
    EXPECT_FALSE(aborted.has_value());  // nothing to read: it waits
    callOff.emit(asio::cancellation_type::terminal);
    runUntil([&] { return aborted.has_value(); });
    EXPECT_EQ(aborted, std::optional<error_code>(asio::error::operation_aborted));
}

// A read called off after the socket read under it completed with a record that holds
// nothing for the caller (here the session tickets a TLS 1.3 server sends after its
// handshake) ends with operation_aborted; it does not start another read that would wait
// for bytes an idle server never sends.
TEST_F(TlsSocketTest, CancellationDuringARecordWithoutDataIsNotLost) {
    connect();
    runUntil([&] { return client->readable() > 0; });  // the tickets are in the socket
    ASSERT_GT(client->readable(), 0u);
    asio::cancellation_signal callOff;
    std::optional<error_code> ended;
    char byte;
    client->async_read_some(asio::buffer(&byte, 1), asio::bind_cancellation_slot(
                                                        callOff.slot(), [&](error_code e, std::size_t) { ended = e; }));
    callOff.emit(asio::cancellation_type::terminal);  // the tickets' read has completed, not yet run
    runUntil([&] { return ended.has_value(); });
    EXPECT_EQ(ended, std::optional<error_code>(asio::error::operation_aborted));
}

}  // namespace
