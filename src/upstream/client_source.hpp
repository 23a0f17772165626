// Where the forwarding handler takes its upstream client from: the client to use for one
// attempt, and the reload that replaces it after a certificate failure. The service's
// source is currentClient with the certificate reload; tests give a source of their own.
#pragma once

#include "config/proxy_config.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace pf::http::client {
class Client;
}

namespace pf::upstream {

class ClientSource {
public:
    virtual ~ClientSource() = default;
    // The client for one attempt; it stays alive while the caller holds it.
    virtual std::shared_ptr<http::client::Client> load() const = 0;
    // Replaces the client after a certificate failure (it may refuse, as the reload's rate
    // limit does); the caller's coroutine waits for the outcome.
    virtual boost::asio::awaitable<core::Status> reload() const = 0;
};

using ClientSourcePtr = std::shared_ptr<const ClientSource>;

// currentClient, replaced by reloadCertificatesAndClient with these settings.
ClientSourcePtr makeCurrentClientSource(config::ProxyConfig config);

}  // namespace pf::upstream
