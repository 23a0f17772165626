// What a connection holds while it reads or answers a request: its input buffer, the
// request parser, the reply writer's buffers and the state shared with a body read that may
// run in another task. Idle connections hold none of it (see Exchange::take and give).
#pragma once

#include "core/free_list.hpp"
#include "http/server/request_parser.hpp"
#include "http/server/write_turn.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace pf::http::server {

// Bytes asked of the socket per read: a small read for the usual short head, larger ones
// once the buffer holds more than one small read.
inline constexpr std::size_t readSize = 4096;
inline constexpr std::size_t largeReadSize = 64 * 1024;
// Capacity a buffer keeps between requests; more is given back.
inline constexpr std::size_t keptBufferCapacity = 16 * 1024;

class InboundBody;

// What a connection holds while it reads or answers requests. A connection waiting for its
// client's next request holds none of it: it hands its exchange back to a small pool of the
// thread, where the next request to arrive on any connection finds the buffers allocated.
struct Exchange {
    boost::beast::flat_buffer buffer{maxRequestHead + 2 * largeReadSize};
    std::optional<RequestParser> parser;
    std::shared_ptr<InboundBody> body;
    std::string head, out;  // the reply writer's buffers, reused from reply to reply
    // Written by the reply's task and by a body read that may run in another task.
    std::atomic<bool> continuePending = false;  // the client waits for "100 Continue"
    std::atomic<bool> replyStarted = false;
    std::atomic<bool> mustClose = false;
    std::atomic<bool> bodyBroken = false;
    std::atomic<bool> bodyAbandoned = false;
    WriteTurn writing;  // between the reply and the "100 Continue" line

    // An exchange from the calling thread's spares, or a new one.
    static std::unique_ptr<Exchange> take() {
        auto ex = Spare::take();
        return ex ? std::move(ex) : std::make_unique<Exchange>();
    }
    // Back to the calling thread's spares, as new but for the buffers' small capacity.
    static void give(std::unique_ptr<Exchange> ex) {
        ex->reset();
        Spare::give(std::move(ex));
    }

private:
    // Enough spares for the connections a thread serves at once under load, few enough to
    // cost nothing worth counting beside thousands of connections.
    using Spare = core::ThreadFreeList<Exchange, 16>;
    void reset();
};

inline void Exchange::reset() {
    buffer.clear();
    if (buffer.capacity() > keptBufferCapacity) buffer.shrink_to_fit();
    for (std::string* s : {&head, &out}) {
        s->clear();
        if (s->capacity() > keptBufferCapacity) s->shrink_to_fit();
    }
    parser.reset();
    body.reset();
    continuePending = replyStarted = mustClose = false;
    bodyBroken = bodyAbandoned = false;
}

}  // namespace pf::http::server
