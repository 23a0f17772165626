#include "http/client/call_error.hpp"

#include "core/text.hpp"

#include <boost/url/url.hpp>

namespace pf::http::client {

std::string callOperation(std::string_view method) {
    if (method.empty()) return "Get";
    std::string op(method);
    // Starts at the second byte and changes ASCII capitals only: "DELETE" gives "Delete", "pOST"
    // gives "post".
    for (std::size_t i = 1; i < op.size(); ++i)
        if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + ('a' - 'A'));
    return op;
}

std::string callUrlText(const RequestUrl& url, std::optional<std::string_view> query) {
    if (!url.hasPassword() && !query) return url.text();
    boost::urls::url shown = url.parsed();
    if (url.hasPassword()) shown.set_password("xxxxx");
    if (!query) return std::string(shown.buffer());
    return urlTextWithQuery(std::move(shown), *query);
}

std::string urlTextWithQuery(boost::urls::url url, std::string_view query) {
    url.remove_query();
    url.remove_fragment();
    std::string text(url.buffer());
    text += '?';
    text.append(query);
    return text;
}

core::Error callError(std::string_view operation, std::string_view urlText, const core::Error& cause) {
    return core::Error(core::format("%s %q: %s", operation, urlText, cause.message()), cause);
}

}  // namespace pf::http::client
