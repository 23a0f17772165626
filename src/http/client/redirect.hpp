// The rules the client follows redirects by: which statuses it follows and with which
// method, where Location leads, and which fields of the first request travel on.
#pragma once

#include "core/error.hpp"
#include "http/headers.hpp"

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pf::http::client {

// Requests of one call, the first included, after which a further redirect fails the call.
inline constexpr int maxRequestsPerCall = 10;
// Bytes of a redirect response's body read (and dropped) before its connection is let go.
inline constexpr std::size_t redirectBodyDrain = 2048;

// The method of the next request, or none when `status` is not followed: 301, 302 and 303
// go on with GET (HEAD stays HEAD); 307 and 308 keep the method, but only when the body
// can be sent again.
std::optional<std::string> redirectMethod(int status, std::string_view method, bool bodyReproducible);

// `location` resolved against `base`. Fails with
// `failed to parse Location header "<location>": parse "<location>": <reason>`, a
// password in the Location shown as "xxxxx" (see redactedUrlText).
core::Result<boost::urls::url> resolveLocation(const boost::urls::url_view& base, std::string_view location);

// "example.com" and "a.example.com" are within "example.com"; IP literals only equal.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

// The fields of the next request: those of the first request, less the credentials when
// `stripSensitive`, with Referer set from `previous` (with `previousQuery` in place of its
// query when set) unless the first request had one or the hop goes from https to http.
Headers redirectHeaders(const Headers& initial, bool stripSensitive, const boost::urls::url_view& previous,
                        const boost::urls::url_view& next, std::optional<std::string_view> previousQuery = {});

}  // namespace pf::http::client
