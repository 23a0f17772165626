// The idle connections of one client, by pool key: at most two kept per key, each with a
// read parked on it so that a peer's close or unsolicited bytes are noticed while idle.
#pragma once

#include "core/error.hpp"
#include "http/client/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pf::http::client {

class Pool : public std::enable_shared_from_this<Pool> {
public:
    static constexpr std::size_t maxIdlePerKey = 2;
    static constexpr std::chrono::milliseconds maxDialGrace{50};

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { closeIdle(); }

    // The most recently parked connection of `key` that is still usable, or null. The
    // parked read is called off first; a connection found closed or talking is dropped.
    boost::asio::awaitable<std::shared_ptr<Connection>> acquire(const std::string& key);

    // Takes back a connection whose exchange ended cleanly: hands it to the longest
    // waiting request of its key, or keeps it idle; closes it instead when it cannot be
    // kept (not reusable, bytes already waiting, pool full, pool closed).
    void release(std::shared_ptr<Connection> conn,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // A request that found no idle connection and is dialing one. While it waits, a
    // connection of its key released by another request is handed to it; whichever comes
    // first, that connection or its own dial's outcome, settles the wait.
    struct Waiter;
    std::shared_ptr<Waiter> enqueue(const std::string& key);
    boost::asio::awaitable<core::Result<std::shared_ptr<Connection>>> wait(const std::shared_ptr<Waiter>& waiter);
    // The outcome of the waiter's own dial and how long it took. When the wait was settled
    // by a handoff already, a new connection is released like any other and a failure is
    // dropped.
    void dialed(const std::shared_ptr<Waiter>& waiter, core::Result<std::shared_ptr<Connection>> outcome,
                std::chrono::steady_clock::duration took);
    bool settled(const Waiter& waiter) const;
    // A fault (an exception) of the waiter's own dial: raised in the waiting request, unless
    // a handoff served it already.
    void faulted(const std::shared_ptr<Waiter>& waiter, std::exception_ptr fault);

    // How long a request that found no idle connection of `key` should give the others a
    // chance to hand it one before it dials: while connections of the key are serving
    // requests and have been coming back lately, about as long as a dial of the key has
    // been taking (at most maxDialGrace), so that the wait costs no more than the dial it
    // may save; otherwise zero (a lone request, or one long transfer, never waits).
    std::chrono::steady_clock::duration dialGrace(
        const std::string& key, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

    // Closes every idle connection; later releases close theirs. For the client's end.
    void closeIdle();

    std::size_t idleCount(const std::string& key) const;
    std::size_t idleCount() const;  // of every key

private:
    void park(const std::shared_ptr<Connection>& conn);
    void onParked(const std::shared_ptr<Connection>& conn, error_code ec, std::size_t n);
    bool removeIdle(Connection& conn);
    // Marks `conn` as serving a request; call with the mutex held.
    void markBusy(Connection& conn);
    // Folds a dial's duration into the key's smoothed dial time; call with the mutex held.
    void noteDialTime(const std::string& key, std::chrono::steady_clock::duration took);
    // Takes `waiter` out of its key's queue; call with the mutex held.
    void unqueue(const std::shared_ptr<Waiter>& waiter);
    // Settles `waiter` with `outcome`; returns its waiting coroutine, if it waits already,
    // for the caller to wake once the mutex is let go. Call with the mutex held.
    PendingCompletion<> settle(Waiter& waiter, core::Result<std::shared_ptr<Connection>> outcome);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
    std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> waiters_;
    // Per key, while a connection of it serves a request (the busy connections own it).
    struct KeyState {
        std::chrono::steady_clock::duration dialTime{};         // smoothed duration of recent dials
        std::chrono::steady_clock::duration releaseInterval{};  // smoothed time between releases
        std::chrono::steady_clock::time_point lastRelease{};
    };
    // Notes that a busy connection of the key came back; call with the mutex held.
    void noteRelease(KeyState& state, std::chrono::steady_clock::time_point now);
    std::unordered_map<std::string, std::weak_ptr<KeyState>> keys_;
    std::size_t keysSwept_ = 0;  // size of keys_ after its last sweep of dead entries
    bool closed_ = false;
};

// Writes the idle-channel line for bytes that arrived with no request outstanding, unless
// they begin an HTTP/1.x 408 reply. `ec` is the read's error, if any.
void reportUnsolicited(std::string_view bytes, const error_code& ec);

}  // namespace pf::http::client
