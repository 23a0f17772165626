// The process-wide handle to the upstream client. Every upstream attempt loads it once;
// start-up stores the first client and a certificate reload replaces it whole. A replaced
// client lives on while attempts still hold it.
#pragma once

#include <memory>
#include <mutex>

namespace pf::http::client {
class Client;
}

namespace pf::upstream {

// A shared pointer that many threads load and one replaces. The lock only covers copying
// the pointer (a reference-count increment): a load never waits for a reload, and the
// replaced client is released outside it. (libstdc++ 12's std::atomic<std::shared_ptr>
// releases its internal lock with relaxed ordering, which makes a load race with a store.)
class ClientHandle {
public:
    std::shared_ptr<http::client::Client> load() const {
        std::lock_guard lock(mutex_);
        return client_;
    }
    void store(std::shared_ptr<http::client::Client> client) {
        {
            std::lock_guard lock(mutex_);
            client_.swap(client);
        }
        // `client` now holds the replaced one, dropped here, outside the lock.
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<http::client::Client> client_;
};

extern ClientHandle currentClient;

}  // namespace pf::upstream
