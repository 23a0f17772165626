// The pieces of name lookup that need no name server: the table that merges lookups of one
// name while its query is out, the resolver's timing read from the system's configuration,
// and the words the asynchronous resolver's failures map to.
#pragma once

#include <boost/system/error_code.hpp>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pf::http::client {

// The callers waiting for each name whose query is out or waits for a free slot. At most
// `maxQueries` names are queried at once; further names wait in the order they came. A
// caller asking for a name already waiting joins its waiters: one query answers them all.
template <class Waiter>
class LookupTable {
public:
    explicit LookupTable(std::size_t maxQueries) : maxQueries_(maxQueries) {}

    // Adds a waiter for `name`. True when the name was not waiting yet.
    bool add(const std::string& name, Waiter waiter) {
        auto [it, fresh] = waiters_.try_emplace(name);
        it->second.push_back(std::move(waiter));
        if (fresh) queue_.push_back(name);
        return fresh;
    }

    // The next name to query, if a slot is free; the slot is taken until `finish`.
    bool next(std::string& name) {
        if (running_ >= maxQueries_ || queue_.empty()) return false;
        name = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        return true;
    }

    // Ends the query for `name` (taken by `next`): frees its slot and hands out its waiters.
    std::vector<Waiter> finish(const std::string& name) {
        std::vector<Waiter> out;
        auto it = waiters_.find(name);
        if (it == waiters_.end()) return out;
        out = std::move(it->second);
        waiters_.erase(it);
        --running_;
        return out;
    }

    // Every waiter still here, queried or not; the table is empty afterwards.
    std::vector<Waiter> takeAll() {
        std::vector<Waiter> out;
        for (auto& entry : waiters_)
            for (auto& w : entry.second) out.push_back(std::move(w));
        waiters_.clear();
        queue_.clear();
        running_ = 0;
        return out;
    }

    std::size_t running() const { return running_; }
    std::size_t names() const { return waiters_.size(); }

private:
    std::size_t maxQueries_;
    std::size_t running_ = 0;
    std::deque<std::string> queue_;  // names not queried yet, oldest first
    std::unordered_map<std::string, std::vector<Waiter>> waiters_;
};

// How long the resolver waits for a name server's answer and how often it asks, as the
// system's resolver reads them: "options timeout:N attempts:N" of resolv.conf, then of the
// RES_OPTIONS environment variable; unset, 5 s and 2 attempts; at most 30 s and 5 attempts.
struct ResolverTiming {
    int timeoutSeconds = 5;
    int attempts = 2;
};
ResolverTiming resolverTimingOf(std::string_view resolvConf, std::string_view resOptions);

// An asynchronous resolver status (ARES_*) as the error Asio's resolver reports for the
// system resolver's matching failure, so that failures read as they always have.
boost::system::error_code lookupErrorOf(int aresStatus);

}  // namespace pf::http::client
