// Many coroutines on several threads share the client in currentClient while it is
// replaced and dropped; meant to run under ThreadSanitizer too.
#include "http/awaitable.hpp"
#include "http/client/client.hpp"
#include "upstream/current_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace pf::http;
using namespace pf::http::client;

namespace {

// Answers every request on a connection, in turn with a length-framed, a chunked and a
// closing reply, and counts the connections it has open.
class Origin {
public:
    // Port 0 lets the system choose a free port, which port() then reports.
    explicit Origin(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io, accept(), asio::detached);
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int open() const { return open_; }
    int accepted() const { return accepted_; }
    void stop() {
        error_code ignored;
        acceptor_.close(ignored);
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            // Gives each connection a strand of its own, so its serve() coroutine never runs on
            // two threads at once although several threads run the context.
            auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), asTuple);
            if (ec) co_return;
            ++accepted_;
            ++open_;
            asio::co_spawn(sock.get_executor(), serve(std::move(sock)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket sock) {
        std::string buf;
        for (int n = 0;; ++n) {
            auto [ec, len] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", asTuple);
            if (ec) break;
            // The read may fetch bytes beyond the blank line, so only the request just handled is
            // removed. The GET requests here have no body, which makes the end of the headers the
            // end of the request.
            buf.erase(0, len);
            std::string_view reply;
            // The counter belongs to one connection, so a connection serves at most three
            // requests: n = 0 by length, n = 1 chunked ("he" and "llo"), n = 2 closing.
            switch (n % 3) {
                case 0:
                    reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
                    break;
                case 1:
                    reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n";
                    break;
                default:
                    // With neither a length nor chunks, the client knows the body is complete only
                    // when the connection ends; the loop exit after the write provides that.
                    reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello";
                    break;
            }
            auto [wec, w] = co_await asio::async_write(sock, asio::buffer(reply), asTuple);
            if (wec || n % 3 == 2) break;
        }
        // Reached from every exit of the loop: a failed read, which includes the client hanging
        // up, a failed write, or the closing reply.
        --open_;
    }

    tcp::acceptor acceptor_;
    // Changed on the threads that run the context and read from the test's own thread.
    std::atomic<int> open_{0}, accepted_{0};
};

asio::awaitable<std::string> readAll(BodyReader& body) {
    std::string out;
    char buf[3];  // small reads: several per body
    for (;;) {
        // A read of zero bytes marks the end. "hello" has five bytes and the buffer three, so at
        // least two reads carry data. Errors come back as text, which then fails the comparison
        // with "hello".
        auto n = co_await body.read(asio::buffer(buf));
        if (!n) co_return "error: " + n.error().message();
        if (*n == 0) co_return out;
        out.append(buf, *n);
    }
}

}  // namespace

TEST(CurrentClient, SharedReplacedAndDroppedWhileInUse) {
    asio::io_context io;
    Origin origin(io);
    auto& current = pf::upstream::currentClient;
    current.store(makeClient({}));
    const std::string urlText = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x";
    // An owning copy, so the requests do not depend on the parsed view of urlText.
    const boost::urls::url url(*boost::urls::parse_uri(urlText));

    constexpr int workers = 24, requestsEach = 30;
    std::atomic<int> ok{0}, finished{0};
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    for (int w = 0; w < workers; ++w) {
        asio::co_spawn(
            asio::make_strand(io),
            [&, w]() -> asio::awaitable<void> {
                for (int i = 0; i < requestsEach; ++i) {
                    // True for 8 of the 720 numbers from 0 to 719, for instance w = 3, i = 7,
                    // which gives 97. The swaps are thus spread over different workers while
                    // others have requests under way.
                    if ((w * requestsEach + i) % 97 == 0) current.store(makeClient({}));  // a reload elsewhere
                    // The local pointer keeps this client alive for the whole request, even if
                    // another worker replaces the stored one meanwhile.
                    std::shared_ptr<Client> client = current.load();
                    ClientRequest request{"GET", url, {}, nullptr};  // not braced inside co_await (g++ 12)
                    auto r = co_await client->send(std::move(request));
                    std::string body;
                    if (r)
                        body = co_await readAll(*r->body);
                    else
                        body = "error: " + r.error().message();
                    // Closes the body explicitly in every fifth round, after it was read;
                    // otherwise it is just released at the end of the round.
                    if (r && i % 5 == 4) r->body->close();
                    if (body == "hello") {
                        ++ok;
                    } else {
                        std::lock_guard lock(failuresMutex);
                        failures.push_back(body);
                    }
                }
                // Counts workers that got through all rounds, whether or not their requests
                // succeeded; ok covers success.
                ++finished;
            },
            asio::detached);
    }

    std::vector<std::thread> threads;
    // The accept loop of the origin keeps the context supplied with work, so these threads do not
    // return when the workers are done.
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run_for(std::chrono::seconds(60)); });
    // One deadline serves both waits, so the second gets only the time the first left over.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished < workers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a bounded wait
    EXPECT_EQ(finished.load(), workers);
    EXPECT_EQ(ok.load(), workers * requestsEach) << (failures.empty() ? "" : failures.front());

    // With the last holder gone, every idle connection of every client is closed.
    current.store(nullptr);
    while (origin.open() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a bounded wait
    EXPECT_EQ(origin.open(), 0);
    // With at most three requests per connection, 720 requests need at least 240 connections; 720
    // would mean that none was used twice.
    EXPECT_LT(origin.accepted(), workers * requestsEach);  // connections were reused
    origin.stop();
    // Ends run_for ahead of its 60 seconds, so the joins return soon. They must come before the
    // locals used by the threads go away.
    io.stop();
    for (auto& t : threads) t.join();
}
