#include "http/client/resolver.hpp"

#include "config/service_config.hpp"
#include "http/awaitable.hpp"
#include "http/client/lookup_parts.hpp"
#include "http/pending_completion.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pf::http::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Endpoints = std::vector<tcp::endpoint>;
using Completion = PendingCompletion<error_code, Endpoints>;

// At most this many names are queried at once; further names wait their turn. A name whose
// servers never answer holds its slot for the resolver's timeouts and attempts (seconds), so
// the bound is how many such names may be out before a new name has to wait: far more than
// a burst of requests for dead domains brings, few enough that a flood of made-up names
// cannot flood the name server. Lookups of a name already out join its query.
constexpr std::size_t maxQueriesInFlight = 256;

constexpr const char* resolvConfPath = "/etc/resolv.conf";
// resolv.conf is read whole to learn the resolver's timing; a longer file is cut here.
constexpr std::size_t maxResolvConfBytes = 64 * 1024;

class LookupRegistry;

// One caller's lookup, shared by the resolver thread that answers it and the registry of the
// caller's execution context. `completion` is empty once the result went out or the context
// dropped it.
struct Lookup {
    std::string host;
    std::uint16_t port = 0;
    LookupRegistry* registry = nullptr;
    std::mutex mutex;
    Completion completion;       // guarded by mutex
    asio::any_io_executor work;  // keeps the caller's context running meanwhile; guarded by mutex

    void deliver(error_code ec, const Endpoints& addresses) noexcept;
};

// The lookups still out for one execution context. When the context is destroyed with one of
// them out, its shutdown drops the waiting handler, as the context does with its own pending
// operations; the resolver thread then finds nothing to deliver to and touches nothing of the
// context.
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

// `addresses` carry no port: each caller gets them with its own. Runs in c-ares' callbacks,
// where nothing may throw: a result that cannot be posted (out of memory) drops the caller, as
// a destroyed context drops it.
void Lookup::deliver(error_code ec, const Endpoints& addresses) noexcept {
    Endpoints endpoints;
    try {
        endpoints = addresses;
        for (auto& ep : endpoints) ep.port(port);
    } catch (const std::exception&) {  // out of memory: the caller must not wait forever
        endpoints.clear();
        ec = asio::error::no_memory;
    }
    std::lock_guard lock(mutex);
    if (!completion) return;  // the caller's context is gone
    try {
        completion.complete(ec, std::move(endpoints));
    } catch (const std::exception&) {}
    registry->remove(this);
    work = asio::any_io_executor();  // last: the context may end once it is released
}

// What identifies one version of a file: a replaced or rewritten resolv.conf differs.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};

    static FileStamp of(const char* path) {
        FileStamp s;
        struct stat st {};
        if (::stat(path, &st) != 0) return s;
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.size = st.st_size;
        s.modified = st.st_mtim;
        return s;
    }
    bool operator==(const FileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

std::string readResolvConf() {
    std::ifstream in(resolvConfPath, std::ios::binary);
    std::string text(maxResolvConfBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return text;
}

// One thread that answers every lookup of the process with c-ares: /etc/hosts and the name
// servers of resolv.conf, in the order nsswitch.conf names them, asked without blocking;
// the thread waits in poll() for the name servers' sockets, its wake-up event and the next
// timeout. Lookups of one name share one query. Callers hand lookups over under `mutex_`;
// everything else belongs to the thread.
class ResolverThread {
public:
    ResolverThread() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        thread_ = std::thread([this] { run(); });
    }

    // At exit: queries still out end with operation_aborted for callers still waiting.
    ~ResolverThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake();
        thread_.join();
        ::close(wake_);
    }

    void submit(std::shared_ptr<Lookup> lookup) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(lookup));
        }
        wake();
    }

private:
    // One c-ares channel and the sockets it asked to be watched. A channel is made for the
    // current resolv.conf; when the file changes, new queries go to a new channel and the old
    // one is destroyed once its last query ended.
    struct Channel {
        ares_channel handle = nullptr;
        std::size_t queries = 0;
        std::vector<pollfd> sockets;
        FileStamp config;

        ~Channel() {
            if (handle) ares_destroy(handle);  // ends its queries with ARES_EDESTRUCTION
        }
    };

    // One query out: freed by its callback, which c-ares calls exactly once.
    struct Query {
        ResolverThread* self;
        Channel* channel;
        std::string name;
    };

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);  // a full counter is awake anyway
    }

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto& sockets = static_cast<Channel*>(data)->sockets;
        auto it = std::find_if(sockets.begin(), sockets.end(), [fd](const pollfd& p) { return p.fd == fd; });
        const short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
        if (events == 0) {
            if (it != sockets.end()) sockets.erase(it);
        } else if (it != sockets.end()) {
            it->events = events;
        } else {
            sockets.push_back(pollfd{fd, events, 0});
        }
    }

    // The channel for new queries: made afresh when there is none or resolv.conf changed.
    Channel* currentChannel(int& status) noexcept {
        try {
            return makeCurrentChannel(status);
        } catch (const std::exception&) {
            status = ARES_ENOMEM;
            return nullptr;
        }
    }

    Channel* makeCurrentChannel(int& status) {
        auto stamp = FileStamp::of(resolvConfPath);
        if (!channels_.empty() && channels_.back()->config == stamp) return channels_.back().get();
        auto channel = std::make_unique<Channel>();
        channel->config = stamp;
        auto timing = resolverTimingOf(readResolvConf(), config::serviceConfig().resolverOptions);
        ares_options options{};
        options.timeout = timing.timeoutSeconds * 1000;
        options.tries = timing.attempts;
        options.sock_state_cb = &ResolverThread::onSocketState;
        options.sock_state_cb_data = channel.get();
        status =
            ares_init_options(&channel->handle, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
        if (status != ARES_SUCCESS) {
            channel->handle = nullptr;
            return nullptr;
        }
        channels_.push_back(std::move(channel));
        return channels_.back().get();
    }

    static void onAnswer(void* arg, int status, int, ares_addrinfo* result) {
        std::unique_ptr<Query> query(static_cast<Query*>(arg));
        std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> owned(result, ares_freeaddrinfo);
        --query->channel->queries;
        Endpoints addresses;
        error_code ec = lookupErrorOf(status);
        try {
            if (!ec && result) {
                for (const ares_addrinfo_node* ai = result->nodes; ai != nullptr; ai = ai->ai_next) {
                    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
                    tcp::endpoint ep;
                    if (ai->ai_addrlen > ep.capacity()) continue;
                    ep.resize(ai->ai_addrlen);
                    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
                    addresses.push_back(ep);
                }
            }
        } catch (const std::exception&) {
            addresses.clear();
            ec = asio::error::no_memory;
        }
        query->self->answer(query->name, ec, addresses);
    }

    void answer(const std::string& name, error_code ec, const Endpoints& addresses) {
        for (auto& lookup : table_.finish(name)) lookup->deliver(ec, addresses);
    }

    // Starts queries for waiting names while slots are free.
    void startQueries() {
        std::string name;
        while (table_.next(name)) {
            int status = ARES_SUCCESS;
            Channel* channel = currentChannel(status);
            if (!channel) {
                answer(name, lookupErrorOf(status), {});
                continue;
            }
            std::unique_ptr<Query> query;
            try {
                query = std::make_unique<Query>(Query{this, channel, name});
            } catch (const std::exception&) {
                answer(name, asio::error::no_memory, {});
                continue;
            }
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            ++channel->queries;
            // May answer at once (/etc/hosts), calling onAnswer before it returns.
            ares_getaddrinfo(channel->handle, name.c_str(), nullptr, &hints, &ResolverThread::onAnswer,
                             query.release());
        }
    }

    // Destroys channels left behind by a changed resolv.conf once they are idle.
    void dropIdleChannels() {
        if (channels_.size() < 2) return;
        auto last = std::prev(channels_.end());
        channels_.erase(std::remove_if(channels_.begin(), last, [](const auto& c) { return c->queries == 0; }), last);
    }

    // Milliseconds until the first query's next timeout; -1 with no query out.
    int pollTimeout() {
        int ms = -1;
        for (auto& channel : channels_) {
            if (channel->queries == 0) continue;
            timeval tv{};
            if (ares_timeout(channel->handle, nullptr, &tv) == nullptr) continue;
            const long long wait = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
            const int capped = static_cast<int>(std::min<long long>(wait, 60'000));
            ms = ms < 0 ? capped : std::min(ms, capped);
        }
        return ms;
    }

    void waitAndProcess() {
        std::vector<pollfd> fds{pollfd{wake_, POLLIN, 0}};
        std::vector<Channel*> owners{nullptr};
        for (auto& channel : channels_) {
            for (const auto& p : channel->sockets) {
                fds.push_back(pollfd{p.fd, p.events, 0});
                owners.push_back(channel.get());
            }
        }
        const int ready = ::poll(fds.data(), fds.size(), pollTimeout());
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
        }
        for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i) {
            const short got = fds[i].revents;
            if (got == 0) continue;
            const bool readable = (got & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (got & POLLOUT) != 0;
            ares_process_fd(owners[i]->handle, readable ? fds[i].fd : ARES_SOCKET_BAD,
                            writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
        for (auto& channel : channels_) {
            if (channel->queries > 0) ares_process_fd(channel->handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
        }
    }

    void run() {
        ares_library_init(ARES_LIB_INIT_ALL);
        for (;;) {
            std::vector<std::shared_ptr<Lookup>> incoming;
            {
                std::lock_guard lock(mutex_);
                if (stop_) break;
                incoming.swap(incoming_);
            }
            for (auto& lookup : incoming) {
                try {
                    table_.add(lookup->host, lookup);
                } catch (const std::exception&) {
                    lookup->deliver(asio::error::no_memory, {});
                }
            }
            startQueries();
            dropIdleChannels();
            waitAndProcess();
        }
        channels_.clear();  // their queries end, and their callers hear operation_aborted
        for (auto& lookup : table_.takeAll()) lookup->deliver(asio::error::operation_aborted, {});
        std::vector<std::shared_ptr<Lookup>> incoming;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(incoming_);
        }
        for (auto& lookup : incoming) lookup->deliver(asio::error::operation_aborted, {});
        ares_library_cleanup();
    }

    int wake_ = -1;
    std::mutex mutex_;
    bool stop_ = false;                              // guarded by mutex_
    std::vector<std::shared_ptr<Lookup>> incoming_;  // guarded by mutex_
    LookupTable<std::shared_ptr<Lookup>> table_{maxQueriesInFlight};
    std::vector<std::unique_ptr<Channel>> channels_;  // the last one takes new queries
    std::thread thread_;                              // last: starts once the rest is ready
};

// Started on first use; at exit its destructor ends the queries still out and joins.
ResolverThread& resolverThread() {
    static ResolverThread thread;
    return thread;
}

// The addresses of an IP literal (any form the system's resolver reads as numeric: "::1",
// "fe80::1%lo", "127.1") or of no host (loopback), found without asking a name server.
bool numericAddresses(const std::string& host, std::uint16_t port, error_code& ec, Endpoints& endpoints) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const auto service = std::to_string(port);
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
    if (rc == EAI_NONAME) return false;  // a name: it goes to the resolver thread
    if (rc != 0) {
        ec = asio::error::host_not_found;
        if (rc == EAI_MEMORY) ec = asio::error::no_memory;
        return true;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        ep.resize(ai->ai_addrlen);
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        endpoints.push_back(ep);
    }
    return true;
}

void startLookup(Completion completion, const asio::any_io_executor& caller, std::string host, std::uint16_t port) {
    error_code ec;
    Endpoints endpoints;
    if (numericAddresses(host, port, ec, endpoints)) {
        completion.complete(ec, std::move(endpoints));
        return;
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->host = std::move(host);
    lookup->port = port;
    lookup->registry = &asio::use_service<LookupRegistry>(asio::query(caller, asio::execution::context));
    lookup->completion = std::move(completion);
    lookup->work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    if (!lookup->registry->add(lookup)) return;
    try {
        resolverThread().submit(lookup);
    } catch (const std::system_error& e) {  // no thread or no event for it
        lookup->deliver(e.code(), {});
    } catch (const std::exception&) {
        lookup->deliver(asio::error::no_memory, {});
    }
}

}  // namespace

asio::awaitable<std::tuple<error_code, Endpoints>> resolveTcp(std::string host, std::uint16_t port) {
    return asio::async_initiate<const AsTuple&, void(error_code, Endpoints)>(
        [](auto handler, std::string host, std::uint16_t port) {
            auto caller = asio::get_associated_executor(handler);
            startLookup(Completion(std::move(handler)), caller, std::move(host), port);
        },
        asTuple, std::move(host), port);
}

}  // namespace pf::http::client
