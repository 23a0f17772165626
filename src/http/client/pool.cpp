#include "http/client/pool.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/awaitable.hpp"
#include "http/client/dial_policy.hpp"
#include "http/client/io_text.hpp"
#include "http/pending_completion.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <vector>

namespace pf::http::client {
namespace {

using Slot = Connection::Slot;

// An idle read takes what the first read of a reply takes: it may become that read.
constexpr std::size_t parkedReadSize = 16 * 1024;
// A buffer grown by a large head is not kept on an idle connection.
constexpr std::size_t keptBufferCapacity = 128 * 1024;

// Completes with the outcome of the read parked on `c` (its bytes prepared in `c->buffer`,
// not committed): at once when the read has ended, else when it ends; `callOff` cancels it
// first, so that a quiet connection completes with operation_aborted. With no read parked,
// completes with `none` and no bytes.
template <class Token>
auto asyncParkedOutcome(Connection* c, bool callOff, error_code none, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Connection* c, bool callOff, error_code none) {
            asio::dispatch(c->strand, [c, callOff, none, h = std::move(handler)]() mutable {
                auto& p = c->parked;
                if (p.pending) {
                    p.reclaimer = PendingCompletion<error_code, std::size_t>(std::move(h));
                    if (callOff) p.cancel.emit(asio::cancellation_type::terminal);
                } else if (p.result) {
                    auto [ec, n] = *p.result;
                    p.result.reset();
                    completeLater(std::move(h), ec, n);
                } else {
                    completeLater(std::move(h), none, std::size_t(0));
                }
            });
        },
        token, c, callOff, none);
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

namespace {
// Held by a busy connection (Connection::busy): since when it serves its request.
struct BusyMark {
    std::chrono::steady_clock::time_point since;
};
}  // namespace

struct Pool::KeyState {
    // The idle connections, the most recently parked last: kept with the key's state, so
    // that a connection going idle and busy again makes and frees nothing.
    std::vector<std::shared_ptr<Connection>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::vector<std::weak_ptr<BusyMark>> busy;  // expired entries are swept from time to time
    std::size_t busySwept = 0;
    std::vector<Clock::time_point> busySince;  // filled by plan, kept for the next call
    std::size_t dialing = 0;                   // dials under way
    Clock::duration hold{};                    // smoothed time from acquire to release
    Clock::duration dial{};                    // smoothed duration of a dial
    Clock::time_point lastTimedDial{};
    Clock::time_point lastSurplus{};  // when a connection was closed for want of use
    Clock::time_point lastPause{};    // when a request took a connection that had sat idle
    std::unique_ptr<asio::steady_timer> timer;
    std::optional<Clock::time_point> timerAt;  // when the armed timer fires

    bool unused() const { return idle.empty() && waiters.empty() && dialing == 0 && !timerAt && busy.empty(); }
    void sweepBusy() {
        std::erase_if(busy, [](const auto& m) { return m.expired(); });
        busySwept = busy.size();
    }
};

std::shared_ptr<Connection> Pool::takeIdle(const std::string& key, bool readyOnly, bool* reclaimable) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    if (it == keys_.end() || it->second->idle.empty()) return nullptr;
    KeyState& state = *it->second;
    // A socket's idle read stays pending and becomes the reply's first read; a TLS
    // session's is called off first, since its reads and writes share one state.
    const bool ready = state.idle.back()->stream->readsBesideWrites();
    if (readyOnly && !ready) {
        if (reclaimable != nullptr) *reclaimable = true;
        return nullptr;
    }
    std::shared_ptr<Connection> conn = std::move(state.idle.back());
    state.idle.pop_back();
    conn->parkedForReply = ready;
    conn->slot = ready ? Slot::InUse : Slot::Reclaiming;
    const auto now = Clock::now();
    // A connection nobody wanted for a while: the requests that come on its heels (the
    // crowd after a pause) wait for the key's connections before dialing more.
    if (DialPolicy::spareFor(now - conn->idleSince, state.hold)) state.lastPause = now;
    markBusy(*conn, state, now);
    return conn;
}

std::shared_ptr<Connection> Pool::takeReady(const std::string& key, bool& reclaimable) {
    reclaimable = false;
    std::shared_ptr<Connection> conn = takeIdle(key, true, &reclaimable);
    if (conn) conn->reused = true;
    return conn;
}

asio::awaitable<std::shared_ptr<Connection>> Pool::acquire(const std::string& key) {
    for (;;) {
        std::shared_ptr<Connection> conn = takeIdle(key, false);
        if (!conn) co_return nullptr;
        if (conn->parkedForReply) {
            conn->reused = true;
            co_return conn;
        }
        auto [ec, n] = co_await asyncParkedOutcome(conn.get(), true, asio::error::operation_aborted, asTuple);
        conn->buffer.commit(n);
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
    Clock::time_point since;
    DialStart start;  // let go once settled: it may hold the client
    bool settled = false;
    std::optional<core::Result<std::shared_ptr<Connection>>> outcome;
    std::exception_ptr fault;  // a fault of the dial, raised again in the waiting request
    PendingCompletion<> wake;  // the waiting coroutine, once it waits
};

Pool::Pool(asio::any_io_executor executor) : executor_(std::move(executor)) {}

Pool::~Pool() { closeIdle(); }

void Pool::Actions::run() {
    if (wake) wake.complete();
    for (std::size_t i = 0; i < dials; ++i) start(dialFor);
}

Pool::KeyState& Pool::stateOf(const std::string& key) {
    auto& entry = keys_[key];
    if (!entry) {
        entry = std::make_unique<KeyState>();
        if (keys_.size() >= 2 * keysSwept_ + 16) {  // drop the entries of keys no longer in use
            std::erase_if(keys_, [&](auto& kv) {
                if (kv.first == key) return false;
                kv.second->sweepBusy();
                return kv.second->unused();
            });
            keysSwept_ = keys_.size();
        }
    }
    return *entry;
}

std::shared_ptr<Pool::Waiter> Pool::enqueue(const std::string& key, DialStart start, Clock::time_point now,
                                            asio::any_io_executor executor) {
    auto waiter = std::make_shared<Waiter>();
    waiter->key = key;
    waiter->since = now;
    waiter->start = std::move(start);
    Actions actions;
    {
        std::lock_guard lock(mutex_);
        auto& state = stateOf(key);
        // Released since the caller found none idle: the caller takes it instead of waiting
        // for the next release or a dial.
        if (!state.idle.empty()) return nullptr;
        state.waiters.push_back(waiter);
        if (!state.timer && (executor_ || executor))
            state.timer = std::make_unique<asio::steady_timer>(executor_ ? executor_ : executor);
        plan(key, state, now, actions);
    }
    actions.run();
    return waiter;
}

void Pool::plan(const std::string& key, KeyState& state, Clock::time_point now, Actions& actions) {
    if (state.busy.size() >= 2 * state.busySwept + 16) state.sweepBusy();
    auto& since = state.busySince;  // the key's own buffer: no allocation once it has grown
    since.clear();
    for (const auto& m : state.busy)
        if (auto mark = m.lock()) since.push_back(mark->since);
    DialPolicy::Inputs in;
    in.now = now;
    in.waiters = state.waiters.size();
    in.oldestWaiter = state.waiters.empty() ? now : state.waiters.front()->since;
    in.lastTimedDial = state.lastTimedDial;
    in.lastSurplus = state.lastSurplus;
    in.lastPause = state.lastPause;
    in.busySince = since;
    in.dialing = state.dialing;
    in.hold = state.hold;
    in.dial = state.dial;
    const auto decision = DialPolicy::decide(in);
    if (decision.dials > 0 && state.waiters.front()->start) {
        actions.dialFor = state.waiters.front();
        actions.start = actions.dialFor->start;
        actions.dials = decision.dials;
        state.dialing += decision.dials;
        if (decision.timed) state.lastTimedDial = now;
    }
    if (!decision.lookAgain || !state.timer) return;
    const Clock::duration wanted = decision.lookAgain->time_since_epoch();
    const Clock::time_point at{(wanted + timerGrid - Clock::duration(1)) / timerGrid * timerGrid};
    if (state.timerAt && *state.timerAt <= at) return;
    state.timerAt = at;
    state.timer->expires_at(at);
    state.timer->async_wait([self = weak_from_this(), key](error_code ec) {
        if (ec == asio::error::operation_aborted) return;  // armed again for another time
        if (auto pool = self.lock()) pool->onTimer(key);
    });
}

void Pool::onTimer(const std::string& key) {
    Actions actions;
    {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(key);
        if (it == keys_.end()) return;
        auto& state = *it->second;
        const auto now = Clock::now();
        if (!state.timerAt || *state.timerAt > now) return;  // armed again for later
        state.timerAt.reset();
        plan(key, state, now, actions);
    }
    actions.run();
}

PendingCompletion<> Pool::settle(Waiter& waiter, core::Result<std::shared_ptr<Connection>> outcome) {
    waiter.settled = true;
    waiter.start = nullptr;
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
    Actions actions;
    {
        std::lock_guard lock(mutex_);
        auto& state = stateOf(waiter->key);
        if (state.dialing > 0) --state.dialing;
        if (!state.waiters.empty()) {
            auto first = std::move(state.waiters.front());
            state.waiters.pop_front();
            first->fault = std::move(fault);
            actions.wake = settle(*first, core::Error("dial fault"));
        }
        plan(waiter->key, state, Clock::now(), actions);
    }
    actions.run();
}

void Pool::markBusy(Connection& conn, KeyState& state, Clock::time_point now) {
    auto mark = std::make_shared<BusyMark>(BusyMark{now});
    if (state.busy.size() >= 2 * state.busySwept + 16) state.sweepBusy();
    state.busy.push_back(mark);
    conn.busy = std::move(mark);
}

bool Pool::settled(const Waiter& waiter) const {
    std::lock_guard lock(mutex_);
    return waiter.settled;
}

void Pool::dialed(const std::shared_ptr<Waiter>& waiter, core::Result<std::shared_ptr<Connection>> outcome,
                  Clock::duration took, Clock::time_point now) {
    const bool ok = static_cast<bool>(outcome);
    Actions actions;
    {
        std::lock_guard lock(mutex_);
        auto& state = stateOf(waiter->key);
        if (state.dialing > 0) --state.dialing;
        if (ok) {
            state.dial = smooth(state.dial, took);
        } else {
            // A failed dial fails the longest waiting request; the others dial again if
            // they must.
            if (!state.waiters.empty()) {
                auto first = std::move(state.waiters.front());
                state.waiters.pop_front();
                actions.wake = settle(*first, std::move(outcome));
            }
            plan(waiter->key, state, now, actions);
        }
    }
    actions.run();
    if (!ok) return;
    place(std::move(*outcome), true, now);
    // The dial under way no longer counts for the requests still waiting.
    Actions more;
    {
        std::lock_guard lock(mutex_);
        plan(waiter->key, stateOf(waiter->key), now, more);
    }
    more.run();
}

void Pool::release(std::shared_ptr<Connection> conn, Clock::time_point now) {
    if (const auto mark = std::static_pointer_cast<BusyMark>(std::move(conn->busy))) {
        std::lock_guard lock(mutex_);
        auto& state = stateOf(conn->key);
        // One request held far longer than usual (a long poll) moves the figure only so far.
        auto held = now - mark->since;
        if (state.hold > Clock::duration::zero()) held = std::min(held, state.hold * DialPolicy::staleHolds);
        state.hold = smooth(state.hold, held);
    }
    if (!conn->keepAlive || !conn->stream || conn->parkedForReply) {
        conn->close();
        return;
    }
    place(std::move(conn), false, now);
}

void Pool::place(std::shared_ptr<Connection> conn, bool fresh, Clock::time_point now) {
    if (conn->buffer.size() != 0) {
        reportUnsolicited(bufferedText(conn->buffer), {});
        conn->close();
        return;
    }
    if (conn->buffer.capacity() > keptBufferCapacity) conn->buffer.shrink_to_fit();
    std::unique_lock lock(mutex_);
    auto& state = stateOf(conn->key);
    if (!state.waiters.empty()) {
        auto waiter = std::move(state.waiters.front());
        state.waiters.pop_front();
        if (!fresh) conn->reused = true;
        markBusy(*conn, state, now);
        auto wake = settle(*waiter, std::move(conn));
        lock.unlock();
        if (wake) wake.complete();
        return;
    }
    auto& list = state.idle;
    if (closed_ || list.size() >= maxIdlePerKey) {
        if (!closed_) state.lastSurplus = now;
        conn->close();
        return;
    }
    conn->slot = Slot::Idle;
    conn->idleSince = now;
    list.push_back(conn);
    // Started before the mutex is let go: whoever takes the connection finds its read under
    // way, and never meets the socket while the read starts.
    park(conn);
}

void Pool::park(const std::shared_ptr<Connection>& conn) {
    conn->parked.pending = true;
    readSome(*conn, conn->buffer.prepare(parkedReadSize),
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
        conn->buffer.commit(n);
        if (conn->buffer.size() != 0) reportUnsolicited(bufferedText(conn->buffer), ec);
        conn->close();
        return;
    }
    if (slot == Slot::Dropped) return;  // dropped by closeIdle
    // Taken from the pool: the taker wants the outcome, or will ask for it.
    if (p.reclaimer)
        p.reclaimer.complete(ec, n);
    else
        p.result.emplace(ec, n);
}

asio::awaitable<std::tuple<error_code, std::size_t>> takeParkedRead(Connection& conn) {
    conn.parkedForReply = false;
    return asyncParkedOutcome(&conn, false, asio::error::would_block, asTuple);
}

bool Pool::removeIdle(Connection& conn) {
    auto it = keys_.find(conn.key);
    if (it == keys_.end()) return false;
    auto& list = it->second->idle;
    auto pos = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.get() == &conn; });
    if (pos == list.end()) return false;
    list.erase(pos);
    return true;
}

void Pool::closeIdle() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [key, state] : keys_) {
            for (auto& c : state->idle) {
                c->slot = Slot::Dropped;
                all.push_back(std::move(c));
            }
            state->idle.clear();
        }
    }
    for (auto& c : all) asio::post(c->strand, [c] { c->close(); });
}

std::size_t Pool::idleCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, state] : keys_) n += state->idle.size();
    return n;
}

std::size_t Pool::idleCount(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second->idle.size();
}

}  // namespace pf::http::client
