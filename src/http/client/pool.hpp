// The connections of one client, by pool key: at most two kept idle per key, each with a
// read parked on it so that a peer's close or unsolicited bytes are noticed while idle;
// the requests waiting for one, and when to dial more.
#pragma once

#include "core/error.hpp"
#include "http/client/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pf::http::client {

class Pool : public std::enable_shared_from_this<Pool> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t maxIdlePerKey = 2;
    // A key's timer fires on this grid, not at the instant the decision may change: under
    // load the busy connections' due times change it every few tens of microseconds, and
    // each arming and firing of a timer costs the reactor a timerfd_settime. Requests that
    // come meanwhile decide at once; a key that none reaches is looked at late by less than
    // one step.
    static constexpr std::chrono::milliseconds timerGrid{5};

    // `executor` runs the timer each key arms to look again at its waiting requests; when
    // empty, the executor that the key's first waiting request names serves.
    explicit Pool(asio::any_io_executor executor = {});
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

    // The most recently parked connection of `key` that is still usable, or null. The
    // parked read is called off first; a connection found closed or talking is dropped.
    boost::asio::awaitable<std::shared_ptr<Connection>> acquire(const std::string& key);
    // The same without waiting, for a key whose most recently parked connection is a plain
    // socket (its parked read goes on as the reply's first read); null when the key has no
    // idle connection or its newest must have its parked read called off first, which
    // `reclaimable` then tells (acquire takes it).
    std::shared_ptr<Connection> takeReady(const std::string& key, bool& reclaimable);

    // Takes back a connection whose exchange ended cleanly: hands it to the longest
    // waiting request of its key, or keeps it idle; closes it instead when it cannot be
    // kept (not reusable, bytes already waiting, pool full, pool closed).
    void release(std::shared_ptr<Connection> conn, Clock::time_point now = Clock::now());

    // A request that found no idle connection. Requests of a key wait in the order they
    // came; a released or newly dialed connection of the key goes to the longest waiting
    // one. The key dials only when the connections due back soon will not serve its
    // waiting requests within a dial time (see DialPolicy); it starts a dial by calling
    // the `start` of its longest waiting request, which must end in `dialed` or `faulted`.
    // Without an executor for the key's timer, it decides only when requests, releases
    // and dials come. Null when the key has an idle connection (one released since the
    // caller looked): the caller takes that one.
    struct Waiter;
    using DialStart = std::function<void(const std::shared_ptr<Waiter>&)>;
    std::shared_ptr<Waiter> enqueue(const std::string& key, DialStart start = {}, Clock::time_point now = Clock::now(),
                                    asio::any_io_executor executor = {});
    boost::asio::awaitable<core::Result<std::shared_ptr<Connection>>> wait(const std::shared_ptr<Waiter>& waiter);
    // The outcome of a dial started for `waiter`'s key, and how long it took. A new
    // connection is placed like a released one (a waiting request, else the idle list, else
    // closed); a failure settles the longest waiting request, if any.
    void dialed(const std::shared_ptr<Waiter>& waiter, core::Result<std::shared_ptr<Connection>> outcome,
                Clock::duration took, Clock::time_point now = Clock::now());
    bool settled(const Waiter& waiter) const;
    // A fault (an exception) of a dial for `waiter`'s key: raised in the longest waiting
    // request, if any.
    void faulted(const std::shared_ptr<Waiter>& waiter, std::exception_ptr fault);

    // Closes every idle connection; later releases close theirs. For the client's end.
    void closeIdle();

    std::size_t idleCount(const std::string& key) const;
    std::size_t idleCount() const;  // of every key

private:
    struct KeyState;
    // What the pool does once the mutex is let go: wake a settled request, start dials.
    struct Actions {
        PendingCompletion<> wake;
        DialStart start;
        std::shared_ptr<Waiter> dialFor;
        std::size_t dials = 0;
        void run();
    };

    // Starts the read a connection keeps pending while idle; call with the mutex held.
    void park(const std::shared_ptr<Connection>& conn);
    void onParked(const std::shared_ptr<Connection>& conn, error_code ec, std::size_t n);
    bool removeIdle(Connection& conn);
    // Hands `conn` to the longest waiting request of its key, or keeps it idle, or closes it.
    void place(std::shared_ptr<Connection> conn, bool fresh, Clock::time_point now);
    // The key's state, made when missing; call with the mutex held.
    KeyState& stateOf(const std::string& key);
    // The newest idle connection of `key`, marked busy; null when there is none, or with
    // `readyOnly` when its parked read must be called off first (`reclaimable` then true).
    std::shared_ptr<Connection> takeIdle(const std::string& key, bool readyOnly, bool* reclaimable = nullptr);
    // Marks `conn`, of the key whose state is `state`, as serving a request since `now`;
    // call with the mutex held.
    static void markBusy(Connection& conn, KeyState& state, Clock::time_point now);
    // Asks the key's dial policy and arms its timer; call with the mutex held.
    void plan(const std::string& key, KeyState& state, Clock::time_point now, Actions& actions);
    void onTimer(const std::string& key);
    // Settles `waiter` with `outcome`; returns its waiting coroutine, if it waits already,
    // for the caller to wake once the mutex is let go. Call with the mutex held.
    PendingCompletion<> settle(Waiter& waiter, core::Result<std::shared_ptr<Connection>> outcome);

    const asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<KeyState>> keys_;
    std::size_t keysSwept_ = 0;  // size of keys_ after its last sweep of unused entries
    bool closed_ = false;
};

// Writes the idle-channel line for bytes that arrived with no request outstanding, unless
// they begin an HTTP/1.x 408 reply. `ec` is the read's error, if any.
void reportUnsolicited(std::string_view bytes, const error_code& ec);

}  // namespace pf::http::client
