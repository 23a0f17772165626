#include "upstream/current_client.hpp"

#include "http/client/client.hpp"

namespace pf::upstream {

std::atomic<std::shared_ptr<http::client::Client>> currentClient;

}  // namespace pf::upstream
