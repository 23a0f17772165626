// Turns at writing to one socket, for tasks that may run on different threads.
#pragma once

#include "http/pending_completion.hpp"

#include <boost/asio/async_result.hpp>

#include <mutex>

namespace pf::http::server {

// The reply is written by the request's task; the "100 Continue" line by the task that
// first reads the body, which may be another one. The interim line never waits for a turn
// (tryTake): a reply already being written makes it moot.
class WriteTurn {
public:
    bool tryTake() {
        std::lock_guard lock(mutex_);
        if (busy_) return false;
        busy_ = true;
        return true;
    }
    // Completes once the turn is the caller's, on the caller's executor.
    template <class Token>
    auto take(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) {
                {
                    std::lock_guard lock(mutex_);
                    if (busy_) {
                        waiter_ = PendingCompletion<>(std::move(handler));
                        return;
                    }
                    busy_ = true;
                }
                completeLater(std::move(handler));  // outside the lock: the writer resumes at once
            },
            token);
    }
    void release() {
        PendingCompletion<> next;
        {
            std::lock_guard lock(mutex_);
            if (waiter_)
                next = std::move(waiter_);  // the turn passes straight to the waiter
            else
                busy_ = false;
        }
        if (next) next.complete();
    }

private:
    std::mutex mutex_;
    bool busy_ = false;
    PendingCompletion<> waiter_;
};

}  // namespace pf::http::server
