/*
 * Words name lookup failures for the client's errors and recognises the error codes that mean a
 * peer ended its stream.
 */
#include "http/client/io_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace pf::http::client {

std::string lookupFailureText(std::string_view host, const boost::system::error_code& ec) {
    std::string reason;
    // A name that does not exist and one without data of the requested type read the same to the
    // user.
    if (ec == boost::asio::error::host_not_found || ec == boost::asio::error::no_data)
        reason = "no such host";
    else if (ec == boost::asio::error::host_not_found_try_again)
        reason = "temporary failure in name resolution";
    else
        reason = errorText(ec);
    return "dial tcp: lookup " + std::string(host) + ": " + reason;
}

bool isEndOfStream(const boost::system::error_code& ec) {
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace pf::http::client
