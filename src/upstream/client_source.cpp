/*
 * Ties the ClientSource interface to the process-wide client: load reads currentClient at each
 * call, so an attempt made after a successful reload gets the new client.
 */
#include "upstream/client_source.hpp"

#include "http/client/client.hpp"
#include "upstream/current_client.hpp"
#include "upstream/reload.hpp"

namespace pf::upstream {
namespace {

class CurrentClientSource final : public ClientSource {
public:
    explicit CurrentClientSource(config::ProxyConfig config) : config_(std::move(config)) {}

    std::shared_ptr<http::client::Client> load() const override { return currentClient.load(); }

    boost::asio::awaitable<core::Status> reload() const override {
        // Each reload gets a copy, since config_ must stay intact for later reloads.
        config::ProxyConfig config = config_;
        co_return co_await reloadCertificatesAndClient(std::move(config));
    }

private:
    config::ProxyConfig config_;
};

}  // namespace

ClientSourcePtr makeCurrentClientSource(config::ProxyConfig config) {
    return std::make_shared<const CurrentClientSource>(std::move(config));
}

}  // namespace pf::upstream
