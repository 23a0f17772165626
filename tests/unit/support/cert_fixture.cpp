/*
 * Builds short-lived X.509 certificates in memory and turns them into DER, base64 and PEM text.
 * makeCert produces the DER bytes that pemBlock wraps, with base64 encoding the body between.
 * Failures that are checked throw, which ends the calling test with the name of the step.
 */
#include "support/cert_fixture.hpp"

#include <openssl/x509v3.h>

#include <stdexcept>

namespace pf::trust::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

TestCert makeCert(const std::string& cn, long serial, const TestCert* issuer, bool ca) {
    TestCert t;
    // A new key on each call makes two certificates with the same name and serial differ.
    t.key.reset(EVP_EC_gen("P-256"));
    check(t.key != nullptr, "key");
    t.cert.reset(X509_new());
    X509* c = t.cert.get();
    X509_set_version(c, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from an hour ago until a day ahead, so a small clock difference does not matter.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600 * 24);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The subject must be set by now: a self-signed certificate copies its issuer name from
    // itself.
    X509* signer = issuer ? issuer->cert.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(signer));
    X509_set_pubkey(c, t.key.get());
    addExtension(c, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // Signing comes last because the signature covers all the fields set above.
    check(X509_sign(c, issuer ? issuer->key.get() : t.key.get(), EVP_sha256()) > 0, "sign");
    // With a null buffer pointer i2d_X509 allocates the output itself, which is then released with
    // OPENSSL_free.
    unsigned char* buf = nullptr;
    int len = i2d_X509(c, &buf);
    check(len > 0, "encode");
    t.der.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    OPENSSL_free(buf);
    return t;
}

std::string base64(std::string_view bytes) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 4
    // bytes need 9, and the resize leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string pemBlock(std::string_view der, std::string_view type, std::string_view eol, std::string_view headers) {
    std::string out = "-----BEGIN " + std::string(type) + "-----" + std::string(eol);
    if (!headers.empty()) out += std::string(headers) + std::string(eol) + std::string(eol);
    std::string body = base64(der);
    for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + std::string(eol);
    out += "-----END " + std::string(type) + "-----" + std::string(eol);
    return out;
}

std::string commonName(const X509* cert) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

}  // namespace pf::trust::testing
