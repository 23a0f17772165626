#include "http/client/call_error.hpp"

#include "core/text.hpp"

#include <boost/url/url.hpp>

namespace pf::http::client {

std::string callOperation(std::string_view method) {
    if (method.empty()) return "Get";
    std::string op(method);
    for (std::size_t i = 1; i < op.size(); ++i)
        if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + ('a' - 'A'));
    return op;
}

std::string callUrlText(const boost::urls::url_view& url) {
    if (!url.has_password()) return std::string(url.buffer());
    boost::urls::url masked(url);
    masked.set_password("xxxxx");
    return std::string(masked.buffer());
}

core::Error callError(std::string_view operation, std::string_view urlText, const core::Error& cause) {
    return core::Error(core::format("%s %q: %s", operation, urlText, cause.message()), cause);
}

}  // namespace pf::http::client
