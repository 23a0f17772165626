/*
 * Collects X.509 certificates without byte-identical repeats and hands them out as OpenSSL trust
 * anchors. PEM text passes through parseCertificate, an already parsed certificate through add,
 * and both end in addParsed. certs_ holds one reference per entry and der_ the matching encoding,
 * so the two must grow together.
 */
#include "trust/trust_pool.hpp"

#include "trust/pem.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <new>
#include <stdexcept>

namespace pf::trust {

TrustPool::~TrustPool() {
    for (X509* c : certs_) X509_free(c);
}

X509* TrustPool::parseCertificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* const end = p + der.size();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A refused block is skipped silently: leave no stale entry for the next TLS call.
    ERR_clear_error();
    if (cert == nullptr) return nullptr;
    // d2i_X509 moves p past what it read, so a 900-byte certificate in a 902-byte block leaves p
    // two bytes short of end and is refused.
    if (p != end || ASN1_STRING_type(X509_get0_serialNumber(cert)) == V_ASN1_NEG_INTEGER) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool TrustPool::appendPem(std::string_view pem) {
    bool taken = false;
    while (auto block = nextPemBlock(pem)) {
        if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
        X509* cert = parseCertificate(block->bytes);
        if (cert == nullptr) continue;
        addParsed(cert, std::move(block->bytes));
        taken = true;
    }
    return taken;
}

void TrustPool::add(X509* cert) {
    unsigned char* buf = nullptr;
    int len = i2d_X509(cert, &buf);
    if (len < 0) throw std::runtime_error("cannot encode a certificate for the trust pool");
    std::string der(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    OPENSSL_free(buf);
    // addParsed gives up one reference even for a duplicate or an exception, so this extra one
    // keeps the caller's own intact.
    X509_up_ref(cert);
    addParsed(cert, std::move(der));
}

// Takes ownership of one reference to `cert`.
void TrustPool::addParsed(X509* cert, std::string der) {
    try {
        // Room is made before the insert so that the final push_back cannot throw and leave an
        // encoding in der_ without its certificate.
        certs_.reserve(certs_.size() + 1);
        if (!der_.insert(std::move(der)).second) {
            X509_free(cert);
            return;
        }
    } catch (...) {
        X509_free(cert);
        throw;
    }
    // Fill OpenSSL's lazily computed extension cache now, while the pool is private to
    // its assembly, so concurrent handshakes later only read the certificate.
    X509_check_purpose(cert, -1, 0);
    certs_.push_back(cert);
}

std::vector<X509*> TrustPool::findBySubject(const X509_NAME* name) const {
    std::vector<X509*> found;
    for (X509* c : certs_)
        if (X509_NAME_cmp(X509_get_subject_name(c), name) == 0) found.push_back(c);
    return found;
}

X509_STORE* TrustPool::newStore() const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) throw std::bad_alloc();
    for (X509* c : certs_) {
        // The store takes its own reference to each certificate, so it can outlive the pool.
        if (X509_STORE_add_cert(store, c) != 1) {
            X509_STORE_free(store);
            ERR_clear_error();
            throw std::runtime_error("cannot add a pool certificate to a certificate store");
        }
    }
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

}  // namespace pf::trust
