/*
 * Derives the resolver's timing from configuration text and translates c-ares statuses to Asio
 * errors. resolverTimingOf starts from the defaults and passes first the options lines, then
 * resOptions, to applyOptions, which updates one shared ResolverTiming, so a later setting
 * replaces an earlier one. Unknown words and unreadable numbers leave the timing as it was.
 */
#include "http/client/lookup_parts.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <charconv>

#include <ares.h>

namespace pf::http::client {
namespace {

constexpr int maxTimeoutSeconds = 30;
constexpr int maxAttempts = 5;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The number after `key` in `word` ("timeout:3"), if the word is that option.
bool optionValue(std::string_view word, std::string_view key, int& value) {
    if (word.substr(0, key.size()) != key) return false;
    auto digits = word.substr(key.size());
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Characters after the number are let through: "timeout:3x" gives 3. A number too large for
    // int is refused and leaves value untouched.
    if (ec != std::errc() || end == digits.data()) return false;
    value = n;
    return true;
}

// Applies the words of one options list ("ndots:1 timeout:2 attempts:3 rotate").
void applyOptions(std::string_view words, ResolverTiming& timing) {
    while (!words.empty()) {
        while (!words.empty() && isBlank(words.front())) words.remove_prefix(1);
        std::size_t n = 0;
        while (n < words.size() && !isBlank(words[n])) ++n;
        auto word = words.substr(0, n);
        words.remove_prefix(n);
        int value = 0;
        // Values out of range are clamped, not ignored: "timeout:0" becomes 1 and "timeout:99"
        // becomes 30.
        if (optionValue(word, "timeout:", value))
            timing.timeoutSeconds = std::clamp(value, 1, maxTimeoutSeconds);
        else if (optionValue(word, "attempts:", value))
            timing.attempts = std::clamp(value, 1, maxAttempts);
    }
}

}  // namespace

ResolverTiming resolverTimingOf(std::string_view resolvConf, std::string_view resOptions) {
    ResolverTiming timing;
    constexpr std::string_view keyword = "options";
    while (!resolvConf.empty()) {
        auto eol = resolvConf.find('\n');
        auto line = resolvConf.substr(0, eol);
        // The last line may lack its newline; the whole rest is then consumed, which ends the
        // loop.
        resolvConf.remove_prefix(eol == std::string_view::npos ? resolvConf.size() : eol + 1);
        // A blank must follow the keyword, so "optionsx" is skipped; the size test comes first to
        // keep the index in range.
        if (line.substr(0, keyword.size()) == keyword && line.size() > keyword.size() && isBlank(line[keyword.size()]))
            applyOptions(line.substr(keyword.size()), timing);
    }
    // Applied last so that its words win over those of the file.
    applyOptions(resOptions, timing);
    return timing;
}

// lookupFailureText words host_not_found as "no such host" and host_not_found_try_again as a
// temporary failure, so moving a status between those groups changes the message.
boost::system::error_code lookupErrorOf(int aresStatus) {
    namespace error = boost::asio::error;
    switch (aresStatus) {
        case ARES_SUCCESS:
            return {};
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_EBADNAME:
            return error::host_not_found;
        case ARES_ESERVFAIL:
        case ARES_ETIMEOUT:
        case ARES_ECONNREFUSED:
        case ARES_EREFUSED:
        case ARES_ENOTIMP:
            return error::host_not_found_try_again;
        case ARES_ENOMEM:
            return error::no_memory;
        case ARES_EBADFAMILY:
            return error::address_family_not_supported;
        case ARES_EBADFLAGS:
            return error::invalid_argument;
        case ARES_ESERVICE:
            return error::service_not_found;
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION:
            return error::operation_aborted;
        default:  // a malformed answer, an unreadable configuration
            return error::no_recovery;
    }
}

}  // namespace pf::http::client
