// Verification of a TLS server's certificate chain: the size limit on RSA keys the
// server sends, path validation against the trust pool (every pool certificate an
// anchor) with the host name or IP address, the hash rule for signatures below the
// anchor, and the FIPS chain filter. Failures carry the certificate-failure kind.
#pragma once

#include "core/error.hpp"

#include <openssl/x509_vfy.h>

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pf::trust {

// The name a connection is secured for: a DNS host name or an IP address literal.
struct ServerIdentity {
    std::string name;  // as given, for messages
    std::string host;  // DNS name without its trailing dot; empty for an IP literal
    std::string ip;    // the IP literal (IPv6 without brackets); empty for a DNS name

    static ServerIdentity parse(std::string_view serverName);
    bool isIp() const { return !ip.empty(); }
};

// Sets the name to match (subject alternative names only), server-authentication purpose
// and the rule that every store certificate is a trust anchor. False on failure.
bool applyVerifyParams(X509_VERIFY_PARAM* param, const ServerIdentity& id);

// Runs every check on `ctx`, initialised with the server's first certificate and all the
// certificates it sent (as untrusted), in the order the policy fixes. On failure the
// context's error is set to a code whose alert fits the failure.
core::Status verifyServerChain(X509_STORE_CTX* ctx, const ServerIdentity& id);

// The certificate-failure kind of an OpenSSL verification code. Key-size and digest
// rejections of OpenSSL's security levels have none.
core::CertFailure certFailureKind(int x509VerifyError);

// Verifies `sent` (server's certificate first) against `store` outside a handshake, at
// time `at` when given, else now.
core::Status verifyChain(X509_STORE* store, std::span<X509* const> sent, const ServerIdentity& id,
                         std::optional<std::time_t> at = std::nullopt);

}  // namespace pf::trust
