// The open connections of one server as the server sees them: each connection's descriptor
// and whether it serves a request, in a list the connections link themselves into. The
// entry lives inside the connection, so an idle connection costs the server no allocation
// of its own; the set also holds what every connection of the server shares (the handler,
// the stop and drain flags).
#pragma once

#include "http/server/handler.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>

namespace pf::http::server {

class ConnectionSet;

// One connection's entry in its server's set.
class ConnectionEntry {
public:
    explicit ConnectionEntry(int fd) : fd_(fd) {}
    ConnectionEntry(const ConnectionEntry&) = delete;
    ConnectionEntry& operator=(const ConnectionEntry&) = delete;

    // True while the connection serves a request, false while it waits for one.
    std::atomic<bool> busy{false};

private:
    friend class ConnectionSet;
    const int fd_;
    bool listed_ = false;  // the members below, guarded by the set's mutex
    ConnectionEntry* prev_ = nullptr;
    ConnectionEntry* next_ = nullptr;
};

class ConnectionSet {
public:
    explicit ConnectionSet(Handler handler) : handler_(std::move(handler)) {}
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    const Handler& handler() const { return handler_; }

    // Once `stopped` is true, a connection reads no further request and closes instead.
    // Once `draining` is true, it finishes the request it serves, its reply saying
    // "Connection: close", and then closes; an idle one closes.
    std::atomic<bool> stopped{false};
    std::atomic<bool> draining{false};

    // Adds the entry; false once shutDownAll() ran, and the connection is then not served.
    bool add(ConnectionEntry& entry);
    // Takes the entry out; nothing for one that is not in the set. Call before the
    // connection closes its descriptor, which the system may then give to another socket.
    void remove(ConnectionEntry& entry);
    // Refuses further entries and shuts every listed descriptor down: the peer is dropped
    // at once and whatever the connection waits for ends. The connections close their
    // descriptors themselves.
    void shutDownAll();
    // Shuts down the descriptors of the connections that wait for a request.
    void shutDownIdle();
    std::size_t size() const;

private:
    template <class F>
    void forEach(F&& f) const {
        for (const ConnectionEntry* e = first_; e != nullptr; e = e->next_) f(*e);
    }

    const Handler handler_;
    mutable std::mutex mutex_;  // guards the members below and every entry's links
    ConnectionEntry* first_ = nullptr;
    std::size_t size_ = 0;
    bool closed_ = false;
};

}  // namespace pf::http::server
