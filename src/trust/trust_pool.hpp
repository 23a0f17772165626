// The trust pool: the parsed X.509 certificates the outbound TLS client trusts, every one
// of them a trust anchor. Filled by one assembly, then read-only and shared by reference.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pf::trust {

class TrustPool {
public:
    TrustPool() = default;
    TrustPool(const TrustPool&) = delete;
    TrustPool& operator=(const TrustPool&) = delete;
    ~TrustPool();

    // Adds every certificate block of `pem` (see pem.hpp for the scanning rules).
    // Returns whether at least one certificate block was taken; duplicates count as taken.
    bool appendPem(std::string_view pem);
    // Adds one parsed certificate unless a byte-identical one is present. Takes a reference.
    void add(X509* cert);

    // Parses `der` as exactly one DER X.509 certificate (no trailing bytes, no negative
    // serial number). Null when it is not one. The caller owns the result.
    static X509* parseCertificate(std::string_view der);

    std::size_t size() const { return certs_.size(); }
    // In source order; owned by the pool.
    std::span<X509* const> certificates() const { return certs_; }
    // Pool certificates whose subject equals `name` (candidate issuers for chain building).
    std::vector<X509*> findBySubject(const X509_NAME* name) const;
    // A new store in which every pool certificate is a trust anchor (partial chains
    // allowed, so a pool certificate need not be self-signed). Caller owns it.
    X509_STORE* newStore() const;

private:
    void addParsed(X509* cert, std::string der);

    std::vector<X509*> certs_;
    std::unordered_set<std::string> der_;  // encodings of certs_, for the duplicate test
};

using TrustPoolPtr = std::shared_ptr<const TrustPool>;

}  // namespace pf::trust
