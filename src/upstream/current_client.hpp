// The process-wide handle to the upstream client. Every upstream attempt loads it once
// (an atomic load, no lock); start-up stores the first client and a certificate reload
// replaces it whole. A replaced client lives on while attempts still hold it.
#pragma once

#include <atomic>
#include <memory>

namespace pf::http::client {
class Client;
}

namespace pf::upstream {

extern std::atomic<std::shared_ptr<http::client::Client>> currentClient;

}  // namespace pf::upstream
