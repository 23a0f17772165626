#include "http/client/resolver.hpp"

#include "http/awaitable.hpp"
#include "http/pending_completion.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <netdb.h>
#include <sys/socket.h>

namespace pf::http::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Endpoints = std::vector<tcp::endpoint>;
using Completion = PendingCompletion<error_code, Endpoints>;

// At most this many lookups run at once, one on each thread of the pool; the others queue in
// the order they came. getaddrinfo holds its thread for as long as the name server takes to
// answer (seconds, up to the resolver's timeouts and attempts), so the bound is how many slow
// names may be outstanding before a fast one has to wait: enough that a few slow names leave
// the others flowing, few enough that a burst of new names neither starts a thread for each
// nor floods the name server. The threads sleep in the resolver; they cost no CPU.
constexpr int maxLookupsInFlight = 8;

// Created on first use; at exit its destructor lets running lookups finish, drops queued
// ones and joins the threads.
asio::thread_pool& lookupThreads() {
    static asio::thread_pool pool(maxLookupsInFlight);
    return pool;
}

// getaddrinfo's failures as Asio's resolver words them, so that errors read as they always
// have: the EAI_* codes map to Asio's netdb and addrinfo errors, anything else (EAI_SYSTEM)
// to the errno the call left.
error_code lookupError(int rc, int savedErrno) {
    switch (rc) {
        case 0:
            return {};
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS:
            return asio::error::invalid_argument;
        case EAI_FAIL:
            return asio::error::no_recovery;
        case EAI_FAMILY:
            return asio::error::address_family_not_supported;
        case EAI_MEMORY:
            return asio::error::no_memory;
        case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
        case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
        case EAI_NODATA:
#endif
            return asio::error::host_not_found;
        case EAI_SERVICE:
            return asio::error::service_not_found;
        case EAI_SOCKTYPE:
            return asio::error::socket_type_not_supported;
        default:
            return error_code(savedErrno, asio::error::get_system_category());
    }
}

class LookupRegistry;

// One lookup, shared by the pool thread that runs it and the registry of the caller's
// execution context. `completion` is empty once the result went out or the context dropped it.
struct Lookup {
    std::string host;
    std::string service;
    LookupRegistry* registry = nullptr;
    std::mutex mutex;
    Completion completion;       // guarded by mutex
    asio::any_io_executor work;  // keeps the caller's context running meanwhile; guarded by mutex

    void run();
    void deliver(error_code ec, Endpoints endpoints);
};

// The lookups still out for one execution context. When the context is destroyed with one of
// them running, its shutdown drops the waiting handler, as the context does with its own
// pending operations; the pool thread then finds nothing to deliver to and touches nothing of
// the context.
class LookupRegistry : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit LookupRegistry(asio::execution_context& context) : service(context) {}

    // False once the context is shutting down: the lookup is dropped with the rest of its work.
    bool add(const std::shared_ptr<Lookup>& lookup) {
        std::lock_guard lock(mutex_);
        if (shutDown_) return false;
        pending_.emplace(lookup.get(), lookup);
        return true;
    }

    void remove(const Lookup* lookup) {
        std::lock_guard lock(mutex_);
        pending_.erase(lookup);
    }

private:
    void shutdown() override {
        std::unordered_map<const Lookup*, std::shared_ptr<Lookup>> pending;
        {
            std::lock_guard lock(mutex_);
            shutDown_ = true;
            pending.swap(pending_);
        }
        for (auto& entry : pending) {
            Completion dropped;
            asio::any_io_executor work;
            {
                // Waits for a delivery under way; the handler and the work go after the lock.
                std::lock_guard lock(entry.second->mutex);
                dropped = std::move(entry.second->completion);
                work = std::move(entry.second->work);
            }
        }
    }

    std::mutex mutex_;
    bool shutDown_ = false;                                               // guarded by mutex_
    std::unordered_map<const Lookup*, std::shared_ptr<Lookup>> pending_;  // guarded by mutex_
};

void Lookup::run() {
    Endpoints endpoints;
    error_code ec;
    try {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICSERV;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        errno = 0;
        const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
        ec = lookupError(rc, errno);
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
        if (!ec) {
            for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
                if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
                tcp::endpoint ep;
                ep.resize(ai->ai_addrlen);
                std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
                endpoints.push_back(ep);
            }
        }
    } catch (const std::exception&) {  // out of memory: the caller must not wait forever
        endpoints.clear();
        ec = asio::error::no_memory;
    }
    deliver(ec, std::move(endpoints));
}

void Lookup::deliver(error_code ec, Endpoints endpoints) {
    std::lock_guard lock(mutex);
    if (!completion) return;  // the caller's context is gone
    completion.complete(ec, std::move(endpoints));
    registry->remove(this);
    work = asio::any_io_executor();  // last: the context may end once it is released
}

void startLookup(Completion completion, const asio::any_io_executor& caller, std::string host, std::string service) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = std::move(host);
    lookup->service = std::move(service);
    lookup->registry = &asio::use_service<LookupRegistry>(asio::query(caller, asio::execution::context));
    lookup->completion = std::move(completion);
    lookup->work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    if (!lookup->registry->add(lookup)) return;
    asio::post(lookupThreads(), [lookup] { lookup->run(); });
}

}  // namespace

asio::awaitable<std::tuple<error_code, Endpoints>> resolveTcp(std::string host, std::uint16_t port) {
    return asio::async_initiate<const AsTuple&, void(error_code, Endpoints)>(
        [](auto handler, std::string host, std::string service) {
            auto caller = asio::get_associated_executor(handler);
            startLookup(Completion(std::move(handler)), caller, std::move(host), std::move(service));
        },
        asTuple, std::move(host), std::to_string(port));
}

}  // namespace pf::http::client
