#include "http/net_text.hpp"

#include <boost/asio/error.hpp>

namespace pf::http {

std::string errorText(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return "EOF";
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
        text[0] = static_cast<char>(text[0] + ('a' - 'A'));
    return text;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

}  // namespace pf::http
