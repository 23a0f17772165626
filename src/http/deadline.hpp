// A time limit on one operation: when the time runs out before the operation has
// finished, an action ends it (closes or shuts the descriptor the operation waits on).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace pf::http {

// Runs `action` once, `timeout` from now, unless finish() (or the destructor) comes first.
//
// The timer's handler may run on another thread than the owner, and even after the
// Deadline is gone (a handler already queued when the timer is cancelled still runs): the
// action runs under a lock that finish() takes too, and only while the operation is not
// finished. Once finish() has returned, the action has either run to its end or never
// will, so the owner may then free or close what the action touches.
// The lock orders the action against finish() only: an action that must not land inside
// one step of the operation (a close while a read is being started) needs the operation
// and the timer on one strand.
class Deadline {
public:
    template <class Action>
    Deadline(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration timeout, Action action)
        : timer_(std::move(ex), timeout), state_(std::make_shared<State>()) {
        timer_.async_wait([st = state_, action = std::move(action)](boost::system::error_code ec) mutable {
            if (ec) return;
            std::lock_guard lock(st->mutex);
            if (st->finished) return;
            st->expired = true;
            action();
        });
    }
    ~Deadline() { finish(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The operation is over: the action will not run from now on.
    void finish() {
        {
            std::lock_guard lock(state_->mutex);
            state_->finished = true;
        }
        timer_.cancel();
    }

    // True when the time ran out (and the action ran) before finish().
    bool expired() const {
        std::lock_guard lock(state_->mutex);
        return state_->expired;
    }

private:
    struct State {
        std::mutex mutex;
        bool finished = false;
        bool expired = false;
    };
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

}  // namespace pf::http
