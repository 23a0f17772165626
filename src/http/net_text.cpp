/*
 * Turns error codes, endpoints and ports into text, and port text back into a number. The
 * functions share no state and need no order of calls. socketErrorText ends with errorText's
 * wording and takes its endpoints as text, in the form endpointText builds.
 */
#include "http/net_text.hpp"

#include "core/text.hpp"

#include <boost/asio/error.hpp>

namespace pf::http {

std::string errorText(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return "EOF";
    std::string text = ec.message();
    // A second capital marks an acronym, which keeps its case; "Connection refused" becomes
    // "connection refused".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
        text[0] = static_cast<char>(text[0] + ('a' - 'A'));
    return text;
}

std::string_view endOfStreamText(bool withinMessage) { return withinMessage ? "unexpected EOF" : "EOF"; }

std::string socketErrorText(std::string_view op, std::string_view local, std::string_view remote,
                            const boost::system::error_code& ec) {
    std::string out(op);
    out += " tcp";
    if (!local.empty() && !remote.empty()) {
        out += ' ';
        out += local;
        out += "->";
        out += remote;
    }
    out += ": ";
    out += op;
    out += ": ";
    out += errorText(ec);
    return out;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

std::optional<std::uint16_t> parsePort(std::string_view digits) {
    if (!core::isDigits(digits)) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never exceeds 655359 and a long run of digits cannot
        // wrap around into range.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string joinHostPort(std::string_view host, std::uint16_t port, HostForm form) {
    bool brackets = host.find(':') != std::string_view::npos;
    if (form == HostForm::MaybeBracketed && host.starts_with('[')) brackets = false;
    std::string out;
    // Eight more characters cover two brackets, the colon and five port digits.
    out.reserve(host.size() + 8);
    if (brackets) out += '[';
    out += host;
    if (brackets) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace pf::http
