// Telling a certificate-verification failure apart from every other failure of an
// upstream attempt: only those trigger a reload of the trust material and a retry.
#pragma once

#include "core/error.hpp"

namespace pf::forwarding {

// True when `err`, or any cause it wraps at any depth, carries one of the four
// certificate-failure kinds. False for an absent error.
bool isSSLError(const core::Error* err);

}  // namespace pf::forwarding
