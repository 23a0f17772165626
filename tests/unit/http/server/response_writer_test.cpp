/*
 * Drives a ResponseWriter with small handler scripts and compares the exact bytes that reach a
 * fake sink, along with whether the connection may be kept. The main path runs a script, then
 * finish(), and reads the sink's bytes and the writer's closing verdict once the coroutine has
 * ended. The writer works on two strings owned by the caller, one for the head and one for the
 * body bytes, so both are declared before it. Table cases cover framing, field order and error
 * replies; later tests step through single calls, because there the moment at which bytes leave
 * matters as much as the bytes.
 */
#include "http/server/handler.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace pf::http::server;
namespace asio = boost::asio;
using Script = std::function<asio::awaitable<void>(ResponseWriter&)>;

namespace {

// What the client would see of one reply. Both members are taken after finish(), since the verdict
// on closing can depend on how the body ended, as with a body shorter than its declared length.
struct Reply {
    std::string wire;  // date replaced by "D"
    bool close;
};

// Plays one handler and then ends the reply as a server would. The script is held by reference, so
// the closure and whatever it captured must live until this returns; a coroutine lambda reads its
// captures through the closure, not from a copy.
Reply run(ResponseContext ctx, const Script& script, bool reusable = true) {
    test::FakeSink sink;
    // Set before the writer exists, so the answer is in place whenever the writer asks for it.
    sink.reusable = reusable;
    std::string head, out;
    ResponseWriter w(sink, ctx, head, out);
    // runToEnd keeps its own copy of this closure until the io_context has run dry, so the
    // captured references stay valid across suspensions. An exception from the script is rethrown
    // out of io.run() and fails the test.
    test::runToEnd([&]() -> asio::awaitable<void> {
        co_await script(w);
        auto finished = co_await w.finish();
        // Expected of each script that run() plays, aborted and short replies included: those are
        // told apart by the bytes and the close flag, not by an error from finish().
        EXPECT_TRUE(finished);
    });
    return {test::withoutDate(sink.bytes), w.closeAfterReply()};
}

ResponseContext http11() { return {}; }
ResponseContext http10() { return {false, 10, false, false}; }

// Takes the string by value, so the bytes live in the coroutine's frame until the write is done.
// Scripts that are plain lambdas return this awaitable at once, when a temporary of their own
// would already be gone.
asio::awaitable<void> put(ResponseWriter& w, std::string s) {
    auto r = co_await w.write(s);
    EXPECT_TRUE(r);
}

}  // namespace

TEST(ResponseWriter, FramingAndHeadTable) {
    // Above the 2048 bytes a writer holds back to compute a length, so the framing has to be
    // chosen before the end is known. In a chunk header 3000 reads bb8.
    const std::string big(3000, 'a');
    struct Case {
        const char* name;
        ResponseContext ctx;
        Script script;
        std::string wire;
        bool close;
        bool reusable = true;
    };
    // The type line the writer adds by itself for bodies that look like text. It stands after Date
    // and the length, while a Content-Type set by the handler is sorted among the handler's fields
    // before Date.
    const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
    // Fields added in descending order, a repeated name among them: the head lists them by
    // name, the repeated one's values in the order they were added.
    auto manyFields = [](int count) {
        // Captures the count by value because the returned closure outlives this call.
        return [count](ResponseWriter& w) {
            w.header().add("Set-Cookie", "b=2");
            // For a count of 3 this adds X-102, X-101, X-100. Starting at 100 keeps the numbers
            // three digits wide, so sorting by name is also sorting by number, up to X-139 for the
            // long head.
            for (int i = count - 1; i >= 0; --i) w.header().add("X-" + std::to_string(100 + i), "v");
            w.header().add("Set-Cookie", "a=1");
            return put(w, "x");
        };
    };
    auto manyFieldsHead = [&](int count) {
        std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\n";
        for (int i = 0; i < count; ++i) head += "X-" + std::to_string(100 + i) + ": v\r\n";
        return head + "Date: D\r\nContent-Length: 1\r\n" + text + "\r\nx";
    };
    // Each row gives the name, context, script, expected wire bytes and close flag. The last
    // member is left out where the sink may reuse the connection; the one row that passes false
    // tests a request body left unread.
    const Case cases[] = {
        {"fields sorted by name, repeated names in their order", http11(), manyFields(3), manyFieldsHead(3), false},
        {"the same for a head of many fields", http11(), manyFields(40), manyFieldsHead(40), false},
        {"short body: computed length, sniffed type", http11(), [](ResponseWriter& w) { return put(w, "hello"); },
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n" + text + "\r\nhello", false},
        {"no body", http11(), [](ResponseWriter&) -> asio::awaitable<void> { co_return; },
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n", false},
        {"handler fields sorted, then the server's", http11(),
         [](ResponseWriter& w) {
             w.header().set("X-B", "1");
             w.header().set("A-A", "2");
             w.header().set("Content-Type", "application/json");
             w.writeHeader(201);
             return put(w, "{}");
         },
         "HTTP/1.1 201 Created\r\nA-A: 2\r\nContent-Type: application/json\r\nX-B: 1\r\nDate: D\r\n"
         "Content-Length: 2\r\n\r\n{}",
         false},
        {"long body over HTTP/1.1: chunked", http11(), [&](ResponseWriter& w) { return put(w, big); },
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + text + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + big + "\r\n0\r\n\r\n",
         false},
        {"long body over HTTP/1.0: ends with the close", http10(), [&](ResponseWriter& w) { return put(w, big); },
         "HTTP/1.0 200 OK\r\nDate: D\r\n" + text + "\r\n" + big, true},
        {"HTTP/1.0 keep-alive with a length",
         {false, 10, false, true},
         [](ResponseWriter& w) { return put(w, "hi"); },
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\n" + text + "Connection: keep-alive\r\n\r\nhi",
         false},
        {"HTTP/1.0 keep-alive without a length",
         {false, 10, false, true},
         [&](ResponseWriter& w) { return put(w, big); },
         "HTTP/1.0 200 OK\r\nDate: D\r\n" + text + "\r\n" + big,
         true},
        {"client asked to close",
         {false, 11, true, false},
         [](ResponseWriter& w) { return put(w, "x"); },
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + text + "Connection: close\r\n\r\nx",
         true},
        {"handler asked to close", http11(),
         [](ResponseWriter& w) {
             // The handler's own field stays at its sorted place before Date and sets the close
             // flag; the server adds no second Connection line.
             w.header().set("Connection", "close");
             return put(w, "x");
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 1\r\n" + text + "\r\nx", true},
        {"declared length honoured; short body closes", http11(),
         [](ResponseWriter& w) {
             // Only 3 of the 10 promised bytes come. The client would take the start of a next
             // reply for the missing 7, so the connection has to end here.
             w.header().set("Content-Length", "10");
             return put(w, "abc");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\n" + text + "\r\nabc", true},
        {"declared length with a long body: no chunking", http11(),
         [&](ResponseWriter& w) {
             // Matches the body's size exactly, so the connection stays reusable although the body
             // is too long to be held.
             w.header().set("Content-Length", "3000");
             return put(w, big);
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nDate: D\r\n" + text + "\r\n" + big, false},
        {"HEAD: length and type computed, no body",
         {true, 11, false, false},
         [](ResponseWriter& w) { return put(w, "hello"); },
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n" + text + "\r\n",
         false},
        {"HEAD without body bytes: no length",
         {true, 11, false, false},
         [](ResponseWriter&) -> asio::awaitable<void> { co_return; },
         "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n",
         false},
        {"204: no length, no body", http11(),
         [](ResponseWriter& w) -> asio::awaitable<void> {
             w.writeHeader(204);
             // A 204 reply has no body, so the byte is refused; the refusal fails this write
             // alone, and the reply still finishes and leaves the connection open.
             auto r = co_await w.write("x");
             EXPECT_FALSE(r);
         },
         "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n", false},
        {"status without reason phrase", http11(),
         [](ResponseWriter& w) -> asio::awaitable<void> {
             w.writeHeader(599);
             co_return;
         },
         "HTTP/1.1 599 status code 599\r\nDate: D\r\nContent-Length: 0\r\n\r\n", false},
        {"Content-Encoding stops sniffing", http11(),
         [](ResponseWriter& w) {
             // The body is encoded, so a guess from its bytes would describe the gzip data rather
             // than the content. The expected head therefore has no Content-Type at all.
             w.header().set("Content-Encoding", "gzip");
             return put(w, "\x1f\x8b\x08");
         },
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: D\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08", false},
        {"field values cannot break the head", http11(),
         [](ResponseWriter& w) {
             // CR and LF become one space each, hence the two spaces before "Injected", and the
             // outer spaces are trimmed. The field added next is dropped whole, because a space is
             // not allowed in a field name.
             w.header().set("X-A", " a\r\nInjected: 1 ");
             w.header().add("Bad Name", "v");
             return put(w, "x");
         },
         "HTTP/1.1 200 OK\r\nX-A: a  Injected: 1\r\nDate: D\r\nContent-Length: 1\r\n" + text + "\r\nx", false},
        {"line breaks become spaces wherever they stand; other bytes stay", http11(),
         [](ResponseWriter& w) {
             // The final line feed turns into a space and is then trimmed with the leading one, so
             // replacing comes before trimming. The tab and the bytes 0x0b, 0x0c, 0x0e, 0xff and
             // 0x80 pass through unchanged.
             w.header().set("X-A", " v\x0b\x0c\x0e\xff\x80\t1\r2345678\n9\r\nxyz\n");
             return put(w, "x");
         },
         "HTTP/1.1 200 OK\r\nX-A: v\x0b\x0c\x0e\xff\x80\t1 2345678 9  xyz\r\nDate: D\r\nContent-Length: 1\r\n" + text +
             "\r\nx",
         false},
        {"101 keeps its fields and ends the connection", http11(),
         [](ResponseWriter& w) -> asio::awaitable<void> {
             w.header().set("Connection", "Upgrade");
             w.header().set("Upgrade", "websocket");
             w.writeHeader(101);
             co_return;
         },
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nDate: D\r\n\r\n", true},
        {"changes after the status do not reach the reply", http11(),
         [](ResponseWriter& w) {
             // Fixes the fields along with the status: the map can still be changed afterwards,
             // but X-Late is missing from the reply even though the head has not been sent yet.
             w.writeHeader(200);
             w.header().set("X-Late", "1");
             return put(w, "x");
         },
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + text + "\r\nx", false},
        {"an invalid declared length is dropped", http11(),
         [](ResponseWriter& w) {
             // Not a number, so the field is left out and the length is computed as if none had
             // been declared.
             w.header().set("Content-Length", "12a");
             return put(w, "x");
         },
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + text + "\r\nx", false},
        {"a body left unread closes the connection", http11(), [](ResponseWriter& w) { return put(w, "x"); },
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + text + "Connection: close\r\n\r\nx", true, false},
        {"plain-text error drops Content-Length, keeps other fields", http11(),
         [](ResponseWriter& w) {
             // Described the body that the error replaces. The new length is 20: the 19 characters
             // of the message and the line feed added to it.
             w.header().set("Content-Length", "100");
             w.header().set("X-Keep", "y");
             return plainTextError(w, "Method not allowed.", 405);
         },
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nX-Keep: y\r\nDate: D\r\nContent-Length: 20\r\n\r\n"
         "Method not allowed.\n",
         false},
        {"plain-text error after the status: only the message line", http11(),
         [](ResponseWriter& w) -> asio::awaitable<void> {
             // The status can no longer become 500, so the error only adds to the body: 8 bytes of
             // "partial " and 5 of "boom" with its line feed make 13.
             w.writeHeader(200);
             co_await put(w, "partial ");
             co_await plainTextError(w, "boom", 500);
         },
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 13\r\n" + text + "\r\npartial boom\n", false},
        {"abort before the head went out: chunked and left open", http11(),
         [](ResponseWriter& w) -> asio::awaitable<void> {
             co_await put(w, "abc");
             // The three bytes are still held, so a computed length would pass the reply off as
             // complete. Chunked framing without the closing zero chunk lets the client see that
             // it was cut short.
             w.abort();
         },
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + text +
             "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n",
         true},
        {"abort after chunks went out: no last chunk", http11(),
         [&](ResponseWriter& w) -> asio::awaitable<void> {
             // Long enough to settle the head before the abort, so this head carries no
             // Connection: close, unlike the row above; the missing last chunk and the close flag
             // are what mark the failure.
             co_await put(w, big);
             w.abort();
         },
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + text + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + big + "\r\n", true},
    };
    for (const auto& c : cases) {
        Reply r = run(c.ctx, c.script, c.reusable);
        EXPECT_EQ(r.wire, c.wire) << c.name;
        EXPECT_EQ(r.close, c.close) << c.name;
    }
}

TEST(ResponseWriter, RefusedWritesAndStatuses) {
    test::FakeSink sink;
    std::string head, out;
    ResponseWriter w(sink, {}, head, out);
    // 99 and 1000 lie just outside the three-digit codes. A refused status leaves the writer
    // without one, so the fields can still be set below.
    EXPECT_THROW(w.writeHeader(99), std::invalid_argument);
    EXPECT_THROW(w.writeHeader(1000), std::invalid_argument);
    EXPECT_FALSE(w.headerWritten());
    w.header().set("Content-Length", "3");
    test::runToEnd([&]() -> asio::awaitable<void> {
        auto ok = co_await w.write("ab");
        EXPECT_TRUE(ok);
        // 2 bytes are counted and 2 more would make 4 of 3, so the whole write is refused and none
        // of it counted. That leaves room for the single "c" that follows.
        auto over = co_await w.write("cd");
        EXPECT_FALSE(over);
        if (!over) {
            EXPECT_EQ(over.error().message(), "http: wrote more than the declared Content-Length");
        }
        auto last = co_await w.write("c");
        EXPECT_TRUE(last);
        auto done = co_await w.finish();
        EXPECT_TRUE(done);
    });
    // No status was set by hand: the first write settled it.
    EXPECT_TRUE(w.headerWritten());
    EXPECT_FALSE(w.closeAfterReply());
    EXPECT_TRUE(sink.bytes.ends_with("\r\n\r\nabc"));
}

TEST(ResponseWriter, LargeWritesGoOutAsTheyComeAndFailuresStick) {
    test::FakeSink sink;
    std::string head, out;
    ResponseWriter w(sink, {}, head, out);
    const std::string chunk(64 * 1024, 'z');
    test::runToEnd([&]() -> asio::awaitable<void> {
        auto first = co_await w.write(chunk);
        EXPECT_TRUE(first);
        EXPECT_EQ(sink.writes, 1);  // head and first chunk in one gathered write
        // The chunk's own line end follows the data, so the first chunk is complete on the wire
        // before the sink starts to fail.
        EXPECT_TRUE(sink.bytes.ends_with(chunk + "\r\n"));
        sink.failWrites = true;
        auto second = co_await w.write(chunk);
        EXPECT_FALSE(second);
        // The writer keeps the first failure and returns it for later calls, even for a write this
        // small, so a handler that ignores one error meets it again.
        auto third = co_await w.write("x");
        EXPECT_FALSE(third);
        if (!third) {
            EXPECT_EQ(third.error().message(), "write tcp: broken pipe");
        }
        auto done = co_await w.finish();
        EXPECT_FALSE(done);
    });
    EXPECT_TRUE(w.closeAfterReply());
}

// A handler about to wait for more of its body flushes: what it wrote goes out at once,
// the head with it; a head whose content type is guessed waits for 512 bytes of sample.
TEST(ResponseWriter, FlushSendsWhatIsBuffered) {
    struct Case {
        const char* name;
        bool typed;                  // the handler set Content-Type
        std::size_t first, second;   // bytes written before each flush
        std::size_t sentAfterFirst;  // body bytes on the wire after the first flush
    };
    // In the second row 100 bytes are short of the 512-byte sample; the next flush has 100 + 500 =
    // 600 and releases them all. The totals stay below 2048, so it is the flush that sends them,
    // not a full buffer.
    const Case cases[] = {
        {"typed: the first bytes go out with the head", true, 1000, 10, 1000},
        {"sniffed: the head waits for a sample", false, 100, 500, 0},
        {"sniffed: a full sample goes out at once", false, 600, 10, 600},
    };
    for (const auto& c : cases) {
        test::FakeSink sink;
        std::string head, out, afterFirst, afterSecond;
        ResponseWriter w(sink, http11(), head, out);
        test::runToEnd([&]() -> asio::awaitable<void> {
            if (c.typed) w.header().set("Content-Type", "text/event-stream");
            w.writeHeader(200);
            // '~' and '|' occur neither in the head nor in the chunk framing, so counting them on
            // the wire counts body bytes.
            co_await put(w, std::string(c.first, '~'));
            EXPECT_TRUE(co_await w.flush());
            afterFirst = sink.bytes;
            co_await put(w, std::string(c.second, '|'));
            EXPECT_TRUE(co_await w.flush());
            afterSecond = sink.bytes;
            EXPECT_TRUE(co_await w.finish());
        });
        auto bodyBytes = [](const std::string& wire, char c) { return std::count(wire.begin(), wire.end(), c); };
        EXPECT_EQ(static_cast<std::size_t>(bodyBytes(afterFirst, '~')), c.sentAfterFirst) << c.name;
        EXPECT_EQ(static_cast<std::size_t>(bodyBytes(afterSecond, '~')), c.first) << c.name;
        EXPECT_EQ(static_cast<std::size_t>(bodyBytes(afterSecond, '|')), c.second) << c.name;
        // The flush sends the head before the end of the body is known, so no length can be
        // computed, however short the body turns out.
        EXPECT_NE(afterSecond.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << c.name;
        EXPECT_TRUE(sink.bytes.ends_with("0\r\n\r\n")) << c.name;
    }
}

// holds(n) promises that write(n) sends nothing (a caller keeps a log line back on it): the
// promise holds up to the bytes kept for the length, and is not made where a write sends.
TEST(ResponseWriter, HoldsOnlyWhatAWriteKeepsBuffered) {
    test::FakeSink sink;
    std::string head, out;
    ResponseWriter w(sink, http11(), head, out);
    test::runToEnd([&]() -> asio::awaitable<void> {
        EXPECT_FALSE(w.holds(1));  // no status yet
        w.writeHeader(200);
        EXPECT_TRUE(w.holds(2048));
        EXPECT_FALSE(w.holds(2049));
        // Leaves 2048 - 2000 = 48 bytes of room, which the next two checks probe from both sides.
        co_await put(w, std::string(2000, 'a'));
        EXPECT_EQ(sink.writes, 0);
        EXPECT_TRUE(w.holds(48));
        EXPECT_FALSE(w.holds(49));
        co_await put(w, std::string(49, 'b'));  // past the held bytes: the framing is decided
        EXPECT_FALSE(w.holds(1));               // and from then on a write may send
        co_await put(w, std::string(4096, 'c'));
        EXPECT_EQ(sink.writes, 1);
        EXPECT_TRUE(co_await w.finish());
    });
}

// writeHeld() is write() for the bytes holds() admits: the same wire bytes and the same
// refusals; bytes that a write would have to send are refused, never buffered past the bound.
TEST(ResponseWriter, WriteHeldActsAsWriteForHeldBytes) {
    // Plays the same writes through either call and returns their outcomes in front of the wire
    // bytes, so that one comparison covers both.
    auto reply = [](bool useHeld) {
        test::FakeSink sink;
        std::string head, out, outcomes;
        ResponseWriter w(sink, http11(), head, out);
        test::runToEnd([&]() -> asio::awaitable<void> {
            w.header().set("Content-Length", "5");
            w.writeHeader(200);
            // Against a length of 5: "abc" counts 3, "defg" would make 7 and is refused whole, and
            // "de" fills the length exactly.
            for (std::string_view part : {"abc", "defg", "de"}) {
                const asio::const_buffer b(part.data(), part.size());
                pf::core::Result<std::size_t> r = std::size_t{0};
                if (useHeld)
                    r = w.writeHeld(b);
                else
                    r = co_await w.write(b);
                outcomes += r ? std::to_string(*r) + ";" : r.error().message() + ";";
            }
            EXPECT_EQ(sink.writes, 0);
            EXPECT_TRUE(co_await w.finish());
        });
        return outcomes + sink.bytes;
    };
    // The plain write is checked by itself first, so that the comparison below measures
    // writeHeld() against a known result.
    const std::string written = reply(false);
    EXPECT_NE(written.find("3;http: wrote more than the declared Content-Length;2;"), std::string::npos) << written;
    EXPECT_TRUE(written.ends_with("\r\n\r\nabcde")) << written;
    EXPECT_EQ(reply(true), written);

    test::FakeSink sink;
    std::string head, out;
    ResponseWriter w(sink, http11(), head, out);
    w.writeHeader(200);
    // 4096 bytes exceed the 2048 that may be held, and writeHeld() cannot wait for the sink. The
    // temporary string lives until the end of this statement, long enough for the call.
    EXPECT_FALSE(w.writeHeld(asio::buffer(std::string(4096, 'x'))));
    EXPECT_EQ(out.size(), 0u);
}

// finishNow sends what the connection takes at once and leaves the rest to finish(): the
// reply's bytes are the same however much the connection took; a failure is the reply's.
TEST(ResponseWriter, FinishNowSendsWhatTheConnectionTakesAndFinishTheRest) {
    auto reply = [](std::size_t takeNow, bool* withoutWait) {
        test::FakeSink sink;
        sink.takeNow = takeNow;
        std::string head, out;
        ResponseWriter w(sink, http11(), head, out);
        test::runToEnd([&]() -> asio::awaitable<void> {
            w.header().set("Content-Type", "text/plain");
            w.writeHeader(200);
            co_await put(w, "hello, world");
            // The result is optional: a value is the final outcome, while none means that bytes
            // remain and finish() must be awaited.
            auto done = w.finishNow();
            *withoutWait = done.has_value();
            if (!done) done = co_await w.finish();
            EXPECT_TRUE(*done);
        });
        return std::make_pair(sink.bytes, sink.writes);
    };
    bool withoutWait = false;
    const auto [all, writesAll] = reply(1 << 20, &withoutWait);
    EXPECT_TRUE(withoutWait);
    // The sink counts only its awaited writes, so zero shows that the whole reply went through
    // writeNow.
    EXPECT_EQ(writesAll, 0);
    EXPECT_TRUE(all.ends_with("GMT\r\nContent-Length: 12\r\n\r\nhello, world")) << all;
    // Stops before the first byte, inside the status line (after "HTTP/1.1 2") and one byte short
    // of the end. The date has a fixed width, so the last size holds for a new run too.
    for (std::size_t take : {std::size_t{0}, std::size_t{10}, all.size() - 1}) {
        const auto [bytes, writes] = reply(take, &withoutWait);
        EXPECT_FALSE(withoutWait) << take;
        EXPECT_EQ(writes, 1) << take;
        EXPECT_EQ(test::withoutDate(bytes), test::withoutDate(all)) << take;
    }

    test::FakeSink sink;
    sink.failNow = true;
    std::string head, out;
    ResponseWriter w(sink, http11(), head, out);
    w.writeHeader(204);
    auto failed = w.finishNow();
    // A failure is a value as well; an empty result would send the caller on to finish() for a
    // reply that is already lost.
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(*failed);
    EXPECT_TRUE(w.closeAfterReply());
}

// Body bytes sent past the writer, straight to the socket: offered only for a
// length-framed reply whose head can go out now, the head and any held bytes sent first;
// the bytes count toward the length, and a failed write fails the reply as write() would.
TEST(ResponseWriter, RawBodyOnlyForALengthFramedReplyReadyToGo) {
    struct Case {
        const char* name;
        ResponseContext ctx;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string held;  // written before
        bool offered;
    };
    // The declared lengths in the table are built around this size: 100010 leaves room for 10 held
    // bytes and 101000 for 1000, while 1000 is too small for it.
    const std::uint64_t n = 100000;
    const std::string typed = "x/y";
    const std::vector<Case> cases = {
        {"typed", http11(), {{"Content-Length", "100000"}, {"Content-Type", typed}}, "", true},
        {"held bytes first", http11(), {{"Content-Length", "100010"}, {"Content-Type", typed}}, "0123456789", true},
        {"type guessed from held bytes", http11(), {{"Content-Length", "101000"}}, std::string(1000, 'a'), true},
        {"type not guessed yet", http11(), {{"Content-Length", "100010"}}, "0123456789", false},
        {"past the length", http11(), {{"Content-Length", "1000"}, {"Content-Type", typed}}, "", false},
        {"no length", http11(), {{"Content-Type", typed}}, "", false},
        {"HEAD", {true}, {{"Content-Length", "100000"}, {"Content-Type", typed}}, "", false},
    };
    asio::io_context io;
    // Stays unopened: the tests only compare its address and report the transfers themselves.
    asio::ip::tcp::socket socket(io);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeSink sink;
        sink.socket = &socket;
        std::string head, out;
        ResponseWriter w(sink, c.ctx, head, out);
        test::runToEnd([&]() -> asio::awaitable<void> {
            for (const auto& [name, value] : c.fields) w.header().set(name, value);
            w.writeHeader(200);
            if (!c.held.empty()) co_await put(w, c.held);
            auto offered = co_await w.rawBody(n);
            // Not being offered the socket is no error: the call succeeds with a null pointer, and
            // the caller goes on with ordinary writes.
            EXPECT_TRUE(offered);
            EXPECT_EQ(offered && *offered == &socket, c.offered);
            if (!c.offered) {
                EXPECT_EQ(sink.writes, 0);
                co_return;
            }
            EXPECT_TRUE(sink.bytes.starts_with("HTTP/1.1 200 OK\r\n"));
            // The head and the held bytes are on the wire before the socket is handed out, as
            // whatever the caller sends on it must come after them.
            EXPECT_TRUE(sink.bytes.ends_with("\r\n\r\n" + c.held));
            EXPECT_NE(sink.bytes.find("\r\nContent-Type: "), std::string::npos);
            // Only tells the writer what was sent. With the held bytes, n fills the declared
            // length, which is why finish() has nothing to add.
            EXPECT_TRUE(w.rawWritten(n, {}));
            const std::size_t sent = sink.bytes.size();
            EXPECT_TRUE(co_await w.finish());
            EXPECT_EQ(sink.bytes.size(), sent);  // nothing more: the body is complete
            EXPECT_FALSE(w.closeAfterReply());
        });
    }

    test::FakeSink sink;
    sink.socket = &socket;
    std::string head, out;
    ResponseWriter w(sink, http11(), head, out);
    test::runToEnd([&]() -> asio::awaitable<void> {
        w.header().set("Content-Length", "100000");
        w.header().set("Content-Type", typed);
        w.writeHeader(200);
        auto offered = co_await w.rawBody(n);
        EXPECT_TRUE(offered && *offered != nullptr);
        // 5000 of the 100000 bytes are reported along with the error; the sink turns the code into
        // the message checked below.
        auto failed = w.rawWritten(5000, asio::error::broken_pipe);
        EXPECT_FALSE(failed);
        if (!failed) {
            EXPECT_EQ(failed.error().message(),
                      "write tcp: " + boost::system::error_code(asio::error::broken_pipe).message());
        }
        EXPECT_FALSE(co_await w.write(std::string_view("more")));
        EXPECT_TRUE(w.closeAfterReply());
    });
}
