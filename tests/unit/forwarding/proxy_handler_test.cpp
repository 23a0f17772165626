// The forwarding handler on a fake upstream: the reply relayed, and the retry after a
// certificate failure (reload, then one more attempt) against failures that are not retried.
#include "forwarding/proxy_handler.hpp"
#include "../http/server/test_support.hpp"
#include "http/client/client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace pf;
using http::client::ClientRequest;
using http::client::ClientResponse;

// A body of fixed bytes, read in one piece.
class TextBody final : public http::BodyReader {
public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    asio::awaitable<core::Result<std::size_t>> read(asio::mutable_buffer buffer) override {
        // A read takes the smaller of the buffer and what is left, so at_ never passes the end:
        // "hello" with a 4096-byte buffer gives 5 bytes, and a further read gives 0 without an
        // error.
        std::size_t n = std::min(buffer.size(), text_.size() - at_);
        std::memcpy(buffer.data(), text_.data() + at_, n);
        at_ += n;
        co_return n;
    }
    void close() override {}
    // Holds from the start for an empty text, since at_ and the size are then both 0.
    bool atEnd() const override { return at_ == text_.size(); }

private:
    std::string text_;
    std::size_t at_ = 0;
};

// One attempt's outcome: a status with a body, or an error (a certificate failure or not).
struct Outcome {
    int status = 0;  // 0: fails with `error`
    std::string body;
    std::string error;
    // Stays None for an ordinary failure, which is how the refused connection row differs from the
    // certificate rows.
    core::CertFailure kind = core::CertFailure::None;
};

class FakeClient final : public http::client::Client {
public:
    explicit FakeClient(std::deque<Outcome>& script, std::vector<std::string>& urls) : script_(script), urls_(urls) {}
    asio::awaitable<core::Result<ClientResponse>> send(ClientRequest request) override {
        urls_.push_back(request.url.text());
        Outcome next = script_.front();
        script_.pop_front();
        if (next.status == 0) {
            core::Error cause(next.error, next.kind);
            co_return core::Error("Get \"" + urls_.back() + "\": " + next.error, cause);
        }
        ClientResponse r;
        r.status = next.status;
        r.contentLength = static_cast<std::int64_t>(next.body.size());
        r.headers.set("Content-Length", std::to_string(next.body.size()));
        r.body = std::make_unique<TextBody>(next.body);
        r.bodyReceived = true;
        co_return r;
    }

private:
    std::deque<Outcome>& script_;
    std::vector<std::string>& urls_;
};

// Hands out one client and counts the reloads; a reload may fail.
class FakeSource final : public upstream::ClientSource {
public:
    // What the clients it hands out answer and record: shared by every attempt.
    mutable std::deque<Outcome> script;
    // Mutable, like its neighbours, because load() and reload() are const while the clients and
    // the reload counter still have to write here.
    mutable std::vector<std::string> urls;
    mutable int reloads = 0;
    bool reloadFails = false;

    // Every call makes a new client over the same script, so an attempt after a reload continues
    // with the next outcome instead of starting again.
    std::shared_ptr<http::client::Client> load() const override { return std::make_shared<FakeClient>(script, urls); }
    asio::awaitable<core::Status> reload() const override {
        // Counted before the failure is returned, so the row with a failing reload still expects
        // one reload.
        ++reloads;
        if (reloadFails) co_return core::Error("cert reload rate limited");
        co_return core::Status();
    }
};

struct Case {
    const char* name;
    std::vector<Outcome> attempts;
    bool reloadFails;
    int wantAttempts;
    int wantReloads;
    int wantStatus;
    // Looked for anywhere in the bytes sent, head included, so it need not be the whole body.
    std::string wantBodyPart;
};

TEST(ProxyHandler, RelaysAndRetriesOnlyAfterCertificateFailures) {
    const Outcome unknownAuthority{0, "", "x509: certificate signed by unknown authority",
                                   core::CertFailure::UnknownAuthority};
    const std::vector<Case> cases = {
        {"success relayed", {{200, "hello", "", {}}}, false, 1, 0, 200, "hello"},
        {"upstream 404 relayed", {{404, "nope", "", {}}}, false, 1, 0, 404, "nope"},
        {"certificate failure, reload, retry succeeds",
         {unknownAuthority, {200, "again", "", {}}},
         false,
         2,
         1,
         200,
         "again"},
        {"certificate failure, retry fails",
         {unknownAuthority, unknownAuthority},
         false,
         2,
         1,
         502,
         "connection failed: Get \"http://upstream.test/a\": x509: certificate signed by unknown authority"},
        {"failed reload still retries", {unknownAuthority, {200, "after", "", {}}}, true, 2, 1, 200, "after"},
        {"other error not retried",
         {{0, "", "dial tcp: connection refused", {}}},
         false,
         1,
         0,
         502,
         "connection failed: Get \"http://upstream.test/a\": dial tcp: connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<FakeSource>();
        // Copied per row, because the sends empty the script while the table is const.
        source->script.assign(c.attempts.begin(), c.attempts.end());
        source->reloadFails = c.reloadFails;
        http::server::Handler handler = forwarding::createProxyHandler(source, false);

        http::server::test::FakeSink sink;
        std::string head, out;
        http::server::ResponseWriter w(sink, {}, head, out);
        http::server::Request req;
        req.method = "GET";
        // Absolute form, as a client writes it to a proxy; the same URL must reach the upstream
        // client.
        req.target = "http://upstream.test/a";
        req.host = "upstream.test";
        req.body = std::make_shared<http::EmptyBody>();
        // Drives the handler and then finish() to completion, so the checks below see the whole
        // reply.
        http::server::test::runToEnd([&]() -> asio::awaitable<void> {
            co_await handler(w, req);
            (void)co_await w.finish();
        });

        EXPECT_EQ(static_cast<int>(source->urls.size()), c.wantAttempts);
        // A retry has to ask for the same URL as the first attempt.
        for (const std::string& url : source->urls) EXPECT_EQ(url, "http://upstream.test/a");
        EXPECT_EQ(source->reloads, c.wantReloads);
        // The space after the number ends the status code, so the match covers the version and the
        // code exactly.
        EXPECT_TRUE(sink.bytes.starts_with("HTTP/1.1 " + std::to_string(c.wantStatus) + " ")) << sink.bytes;
        EXPECT_NE(sink.bytes.find(c.wantBodyPart), std::string::npos) << sink.bytes;
        // An outcome left over means the handler stopped before the row's script was used up.
        EXPECT_TRUE(source->script.empty());
    }
}

}  // namespace
