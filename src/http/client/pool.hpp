// The idle connections of one client, by pool key: at most two kept per key, each with a
// read parked on it so that a peer's close or unsolicited bytes are noticed while idle.
#pragma once

#include "http/client/connection.hpp"

#include <boost/asio/awaitable.hpp>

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

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { closeIdle(); }

    // The most recently parked connection of `key` that is still usable, or null. The
    // parked read is called off first; a connection found closed or talking is dropped.
    boost::asio::awaitable<std::shared_ptr<Connection>> acquire(const std::string& key);

    // Takes back a connection whose exchange ended cleanly; closes it instead when it
    // cannot be kept (not reusable, bytes already waiting, pool full, pool closed).
    void release(std::shared_ptr<Connection> conn);

    // Closes every idle connection; later releases close theirs. For the client's end.
    void closeIdle();

    std::size_t idleCount(const std::string& key) const;

private:
    void park(const std::shared_ptr<Connection>& conn);
    void onParked(const std::shared_ptr<Connection>& conn, error_code ec, std::size_t n);
    bool removeIdle(Connection& conn);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
    bool closed_ = false;
};

// Writes the idle-channel line for bytes that arrived with no request outstanding, unless
// they begin an HTTP/1.x 408 reply. `ec` is the read's error, if any.
void reportUnsolicited(std::string_view bytes, const error_code& ec);

}  // namespace pf::http::client
