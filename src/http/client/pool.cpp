#include "http/client/pool.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/awaitable.hpp"
#include "http/client/io_text.hpp"
#include "http/pending_completion.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace pf::http::client {
namespace {

using Slot = Connection::Slot;

// An idle read takes what one read brings, like a 4 KiB read buffer would.
constexpr std::size_t parkedReadSize = 4096;
// A buffer grown by a large head is not kept on an idle connection.
constexpr std::size_t keptBufferCapacity = 128 * 1024;

// Calls off the parked read of a connection taken from the pool and completes with that
// read's outcome: operation_aborted and no bytes when the connection is still quiet.
template <class Token>
auto asyncReclaim(std::shared_ptr<Connection> conn, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<Connection> c) {
            auto* raw = c.get();
            asio::post(raw->strand, [c = std::move(c), h = std::move(handler)]() mutable {
                auto& p = c->parked;
                if (p.pending) {
                    p.reclaimer = PendingCompletion<error_code, std::size_t>(std::move(h));
                    p.cancel.emit(asio::cancellation_type::terminal);
                } else if (p.result) {
                    auto [ec, n] = *p.result;
                    p.result.reset();
                    completeLater(std::move(h), ec, n);
                } else {
                    completeLater(std::move(h), error_code(asio::error::operation_aborted), std::size_t(0));
                }
            });
        },
        token, std::move(conn));
}

// Smoothed with a weight of one quarter for the newest sample; the first sample stands alone.
std::chrono::steady_clock::duration smooth(std::chrono::steady_clock::duration average,
                                           std::chrono::steady_clock::duration sample) {
    return average == std::chrono::steady_clock::duration{} ? sample : (average * 3 + sample) / 4;
}

std::string_view bufferedText(const beast::flat_buffer& b) {
    return {static_cast<const char*>(b.data().data()), b.size()};
}

}  // namespace

void reportUnsolicited(std::string_view bytes, const error_code& ec) {
    bool is408 = bytes.size() >= 12 && bytes.substr(0, 7) == "HTTP/1." && bytes.substr(8, 4) == " 408";
    if (is408) return;
    core::logLine(core::format("Unsolicited response received on idle HTTP channel starting with %q; err=%s", bytes,
                               ec ? errorText(ec) : std::string("<nil>")));
}

asio::awaitable<std::shared_ptr<Connection>> Pool::acquire(const std::string& key) {
    for (;;) {
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard lock(mutex_);
            auto it = idle_.find(key);
            if (it == idle_.end()) co_return nullptr;
            conn = std::move(it->second.back());
            it->second.pop_back();
            if (it->second.empty()) idle_.erase(it);
            conn->slot = Slot::Reclaiming;
            markBusy(*conn);
        }
        auto [ec, n] = co_await asyncReclaim(conn, asTuple);
        {
            std::lock_guard lock(mutex_);
            conn->slot = Slot::InUse;
        }
        if (ec == asio::error::operation_aborted && conn->buffer.size() == 0) {
            conn->reused = true;
            co_return conn;
        }
        // The peer closed it, or spoke with no request outstanding, while it waited.
        if (conn->buffer.size() != 0) reportUnsolicited(bufferedText(conn->buffer), {});
        conn->close();
    }
}

struct Pool::Waiter {
    std::string key;
    bool settled = false;
    std::optional<core::Result<std::shared_ptr<Connection>>> outcome;
    std::exception_ptr fault;  // a fault of the dial, raised again in the waiting request
    PendingCompletion<> wake;  // the waiting coroutine, once it waits
};

std::shared_ptr<Pool::Waiter> Pool::enqueue(const std::string& key) {
    auto waiter = std::make_shared<Waiter>();
    waiter->key = key;
    std::lock_guard lock(mutex_);
    waiters_[key].push_back(waiter);
    return waiter;
}

void Pool::unqueue(const std::shared_ptr<Waiter>& waiter) {
    auto it = waiters_.find(waiter->key);
    if (it == waiters_.end()) return;
    std::erase(it->second, waiter);
    if (it->second.empty()) waiters_.erase(it);
}

PendingCompletion<> Pool::settle(Waiter& waiter, core::Result<std::shared_ptr<Connection>> outcome) {
    waiter.settled = true;
    waiter.outcome.emplace(std::move(outcome));
    return std::move(waiter.wake);
}

asio::awaitable<core::Result<std::shared_ptr<Connection>>> Pool::wait(const std::shared_ptr<Waiter>& waiter) {
    // Only plain pointers in the closure: g++ 12 may destroy a temporary within a co_await
    // expression twice, which a captured shared_ptr would not survive.
    Waiter* w = waiter.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, w](auto handler) {
            std::unique_lock lock(mutex_);
            if (!w->settled) {
                w->wake = PendingCompletion<>(std::move(handler));
                return;
            }
            lock.unlock();
            completeLater(std::move(handler));
        },
        asio::use_awaitable);
    if (waiter->fault) std::rethrow_exception(waiter->fault);
    co_return std::move(*waiter->outcome);
}

void Pool::faulted(const std::shared_ptr<Waiter>& waiter, std::exception_ptr fault) {
    std::unique_lock lock(mutex_);
    if (waiter->settled) return;
    unqueue(waiter);
    waiter->fault = std::move(fault);
    auto wake = settle(*waiter, core::Error("dial fault"));
    lock.unlock();
    if (wake) wake.complete();
}

void Pool::markBusy(Connection& conn) {
    if (conn.busy) return;
    auto& entry = keys_[conn.key];
    auto state = entry.lock();
    if (!state) {
        state = std::make_shared<KeyState>();
        entry = state;
        if (keys_.size() >= 2 * keysSwept_ + 16) {  // drop the entries of keys no longer busy
            std::erase_if(keys_, [](const auto& kv) { return kv.second.expired(); });
            keysSwept_ = keys_.size();
        }
    }
    conn.busy = std::move(state);
}

void Pool::noteDialTime(const std::string& key, std::chrono::steady_clock::duration took) {
    auto it = keys_.find(key);
    auto state = it == keys_.end() ? nullptr : it->second.lock();
    if (!state) return;  // nothing of the key is busy: no request will wait on a release
    state->dialTime = smooth(state->dialTime, took);
}

void Pool::noteRelease(KeyState& state, std::chrono::steady_clock::time_point now) {
    if (state.lastRelease != std::chrono::steady_clock::time_point{})
        state.releaseInterval = smooth(state.releaseInterval, now - state.lastRelease);
    state.lastRelease = now;
}

std::chrono::steady_clock::duration Pool::dialGrace(const std::string& key,
                                                    std::chrono::steady_clock::time_point now) const {
    using Duration = std::chrono::steady_clock::duration;
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    auto state = it == keys_.end() ? nullptr : it->second.lock();
    if (!state || state->dialTime == Duration{} || state->lastRelease == std::chrono::steady_clock::time_point{})
        return {};
    // Connections must have been coming back lately: one long transfer alone is no reason to wait.
    if (now - state->lastRelease >= std::max(state->dialTime, state->releaseInterval * 4)) return {};
    return std::min<Duration>(state->dialTime, maxDialGrace);
}

bool Pool::settled(const Waiter& waiter) const {
    std::lock_guard lock(mutex_);
    return waiter.settled;
}

void Pool::dialed(const std::shared_ptr<Waiter>& waiter, core::Result<std::shared_ptr<Connection>> outcome,
                  std::chrono::steady_clock::duration took) {
    std::unique_lock lock(mutex_);
    if (!waiter->settled && outcome) markBusy(**outcome);
    if (outcome) noteDialTime(waiter->key, took);
    if (waiter->settled) {
        // Served by a handoff already: the new connection serves the pool instead.
        lock.unlock();
        if (outcome) release(std::move(*outcome));
        return;
    }
    unqueue(waiter);
    auto wake = settle(*waiter, std::move(outcome));
    lock.unlock();
    if (wake) wake.complete();
}

void Pool::release(std::shared_ptr<Connection> conn, std::chrono::steady_clock::time_point now) {
    // No longer busy, unless handed to a waiting request below; what the key's state
    // has learnt is kept for that case.
    const auto busy = std::static_pointer_cast<KeyState>(std::move(conn->busy));
    if (busy) {
        std::lock_guard lock(mutex_);
        noteRelease(*busy, now);
    }
    if (!conn->keepAlive || !conn->stream) {
        conn->close();
        return;
    }
    if (conn->buffer.size() != 0) {
        reportUnsolicited(bufferedText(conn->buffer), {});
        conn->close();
        return;
    }
    if (conn->buffer.capacity() > keptBufferCapacity) conn->buffer.shrink_to_fit();
    std::unique_lock lock(mutex_);
    if (auto it = waiters_.find(conn->key); it != waiters_.end()) {
        auto waiter = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) waiters_.erase(it);
        conn->reused = true;
        markBusy(*conn);
        auto wake = settle(*waiter, std::move(conn));
        lock.unlock();
        if (wake) wake.complete();
        return;
    }
    auto& list = idle_[conn->key];
    if (closed_ || list.size() >= maxIdlePerKey) {
        if (list.empty()) idle_.erase(conn->key);
        conn->close();
        return;
    }
    conn->slot = Slot::Idle;
    list.push_back(conn);
    asio::post(conn->strand, [self = weak_from_this(), conn] {
        if (auto pool = self.lock()) pool->park(conn);
    });
}

void Pool::park(const std::shared_ptr<Connection>& conn) {
    {
        std::lock_guard lock(mutex_);
        if (conn->slot != Slot::Idle) return;  // taken again before the read could start
    }
    conn->parked.pending = true;
    conn->stream->async_read_some(
        conn->buffer.prepare(parkedReadSize),
        asio::bind_cancellation_slot(
            conn->parked.cancel.slot(),
            asio::bind_executor(conn->strand, [self = weak_from_this(), conn](error_code ec, std::size_t n) {
                if (auto pool = self.lock()) {
                    pool->onParked(conn, ec, n);
                } else {
                    conn->parked.pending = false;
                    conn->close();
                }
            })));
}

void Pool::onParked(const std::shared_ptr<Connection>& conn, error_code ec, std::size_t n) {
    auto& p = conn->parked;
    p.pending = false;
    conn->buffer.commit(n);
    Slot slot;
    {
        std::lock_guard lock(mutex_);
        slot = conn->slot;
        if (slot == Slot::Idle) {
            removeIdle(*conn);
            conn->slot = Slot::Dropped;
        }
    }
    if (slot == Slot::Idle) {
        if (conn->buffer.size() != 0) reportUnsolicited(bufferedText(conn->buffer), ec);
        conn->close();
        return;
    }
    if (slot != Slot::Reclaiming) return;  // dropped by closeIdle
    if (p.reclaimer)
        p.reclaimer.complete(ec, n);
    else
        p.result.emplace(ec, n);
}

bool Pool::removeIdle(Connection& conn) {
    auto it = idle_.find(conn.key);
    if (it == idle_.end()) return false;
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.get() == &conn; });
    if (pos == list.end()) return false;
    list.erase(pos);
    if (list.empty()) idle_.erase(it);
    return true;
}

void Pool::closeIdle() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [key, list] : idle_)
            for (auto& c : list) {
                c->slot = Slot::Dropped;
                all.push_back(std::move(c));
            }
        idle_.clear();
    }
    for (auto& c : all) asio::post(c->strand, [c] { c->close(); });
}

std::size_t Pool::idleCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, conns] : idle_) n += conns.size();
    return n;
}

std::size_t Pool::idleCount(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace pf::http::client
