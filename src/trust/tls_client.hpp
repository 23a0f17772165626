// The TLS client configuration every outbound TLS connection uses: built once on a trust
// pool (the pool as the only anchors, TLS 1.2 to 1.3, the approved FIPS parameters, no
// ALPN, no session resumption, no renegotiation), then shared read-only. Its handshake
// secures an established stream (plain TCP, or TLS to an https proxy) for a server name.
#pragma once

#include "http/tls_connector.hpp"
#include "trust/trust_pool.hpp"

namespace pf::trust {

// Switches the FIPS restriction on first if start-up has not done so yet.
// Throws std::invalid_argument for a null pool.
http::TlsConnectorPtr makeTlsConnector(TrustPoolPtr pool);

}  // namespace pf::trust
