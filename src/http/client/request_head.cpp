#include "http/client/request_head.hpp"

#include "core/text.hpp"
#include "http/grammar.hpp"

#include <algorithm>

namespace pf::http::client {
namespace {

bool validValue(std::string_view v) {
    // Read as unsigned so that bytes from 0x80 up pass; as signed chars they would be negative and
    // fail the 0x20 test.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// A letter must be upper case at the start and after each "-", lower case elsewhere:
// "Content-Type" passes, "content-type" fails at "c", "ETag" at "T".
bool isCanonical(std::string_view name) {
    bool upper = true;
    for (char c : name) {
        if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
        upper = (c == '-');
    }
    return true;
}

// Fields the client writes itself (or never copies) in place of the caller's.
bool writtenByClient(std::string_view canonicalName) {
    // The comparison is case-sensitive, so the name must already be canonical: "host" would not
    // match and a second Host line would go out.
    return canonicalName == "Host" || canonicalName == "User-Agent" || canonicalName == "Content-Length" ||
           canonicalName == "Transfer-Encoding" || canonicalName == "Trailer";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

std::string hostHeaderValue(const RequestUrl& url) {
    std::string host(url.hostAndPort());
    if (url.hasPort() && url.port().empty() && !host.empty() && host.back() == ':') host.pop_back();
    return host;
}

std::string requestTarget(const RequestUrl& url, std::optional<std::string_view> query) {
    if (query) {
        std::string_view path = url.path();
        std::string out = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
        out += '?';
        out.append(*query);
        return out;
    }
    std::string_view target = url.target();
    if (!target.empty() && target[0] == '/') return std::string(target);
    std::string out = "/";
    out.append(target);
    return out;
}

core::Status validateQuery(std::string_view query) {
    for (char c : query) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || c == '#')
            return core::Error(core::format("invalid character %q in query", std::string_view(&c, 1)));
    }
    return {};
}

core::Status validateRequest(std::string_view method, const Headers& headers) {
    if (!isToken(method)) return core::Error(core::format("invalid method %q", method));
    for (const auto& f : headers) {
        if (!isToken(f.name)) return core::Error(core::format("invalid header field name %q", f.name));
        // The message names the field only, which keeps a credential in the value out of the error
        // text.
        if (!validValue(f.value)) return core::Error(core::format("invalid header field value for %q", f.name));
    }
    return {};
}

std::string buildRequestHead(std::string_view method, const RequestUrl& url, const Headers& headers,
                             const HeadOptions& options) {
    // The caller's fields go out ordered by canonical name. Fields from the server's parser
    // have canonical names already; any others are ordered from a canonical copy.
    const Headers* fields = &headers;
    Headers canonical;
    if (!std::all_of(headers.begin(), headers.end(), [](const Headers::Field& f) { return isCanonical(f.name); })) {
        for (const auto& f : headers) canonical.addCanonical(f.name, f.value);
        fields = &canonical;
    }
    std::string host = hostHeaderValue(url);
    std::size_t size = 128 + method.size() + url.text().size() + host.size() + options.proxyAuthorization.size() +
                       options.query.value_or(std::string_view()).size();
    for (const auto& f : *fields) size += f.name.size() + f.value.size() + 4;

    std::string out;
    out.reserve(size);
    out.append(method);
    out += ' ';
    if (options.absoluteForm) {
        out.append(url.scheme());
        out.append("://");
        out.append(host);
    }
    out.append(requestTarget(url, options.query));
    out.append(" HTTP/1.1\r\n");
    appendField(out, "Host", host);
    auto ua = headers.get("User-Agent");
    std::string_view userAgent = ua ? trimBlanks(*ua) : defaultUserAgent;
    if (!userAgent.empty()) appendField(out, "User-Agent", userAgent);
    if (options.chunked) appendField(out, "Transfer-Encoding", "chunked");
    fields->forEachSorted([&](const Headers::Field& f) {
        if (!writtenByClient(f.name)) appendField(out, f.name, trimBlanks(f.value));
    });
    if (options.acceptGzip) appendField(out, "Accept-Encoding", "gzip");
    if (!options.proxyAuthorization.empty()) appendField(out, "Proxy-Authorization", options.proxyAuthorization);
    out.append("\r\n");
    return out;
}

bool wantsGzip(std::string_view method, const Headers& headers) {
    auto ae = headers.get("Accept-Encoding");
    auto range = headers.get("Range");
    // An empty field counts as absent. Range matters because it selects bytes of the encoded form,
    // and a slice of a gzip stream cannot generally be decompressed alone.
    return (!ae || ae->empty()) && (!range || range->empty()) && method != "HEAD";
}

bool wantsClose(const Headers& headers) {
    auto v = headers.get("Connection");
    if (!v) return false;
    return hasWord(*v, "close");
}

}  // namespace pf::http::client
