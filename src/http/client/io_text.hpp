// How the client words the failures of sockets and name resolution in its errors:
// "dial tcp 127.0.0.1:1: connect: connection refused", "read tcp a->b: read: ...".
#pragma once

#include "http/net_text.hpp"  // errorText, endpointText

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace pf::http::client {

// "dial tcp: lookup nosuch.invalid: no such host"
std::string lookupFailureText(std::string_view host, const boost::system::error_code& ec);

// True for the ways a peer ends a stream: a clean end, or a TLS session whose transport
// closed without a closing alert.
bool isEndOfStream(const boost::system::error_code& ec);

}  // namespace pf::http::client
