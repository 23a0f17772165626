/*
 * Checks which keys, names and certificates the TLS verification code accepts and which failure it
 * reports. The first tests feed fixed inputs to the self tests, the key filter, the name parser
 * and the error mapping. The chain tests make their own certificates: issue() builds and signs
 * one, Verify holds the trusted ones and hands a sent chain to verifyChain, and causeOf and kindOf
 * read the first cause from the returned status. The Issued objects must outlive the Verify that
 * uses them, because its pool keeps raw pointers.
 */
#include "trust/fips.hpp"
#include "trust/openssl_ptr.hpp"
#include "trust/tls_verify.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace pf::trust {
namespace {

using core::CertFailure;
using CertPtr = X509Ptr;

// Without an argument the run must report nothing; with the name of a test it must return exactly
// that name. A self test that skipped its comparison would give nullopt and fail here.
TEST(FipsSelfTests, PassAndEachOneDetectsASpoiledAnswer) {
    EXPECT_EQ(fips::runSelfTests(), std::nullopt);
    for (const char* name : {"SHA-256", "SHA-384", "HMAC-SHA-256", "HMAC-SHA-384", "AES-128-GCM", "AES-256-GCM",
                             "ECDSA-P256-SHA256", "RSA-PKCS1-SHA256", "RSA-PSS-SHA256"})
        EXPECT_EQ(fips::runSelfTests(name), std::optional<std::string>(name));
}

// The curve name is the extra argument that EVP_PKEY_Q_keygen reads for "EC". If no key can be
// made, the KeyPtr is empty.
KeyPtr ecKey(const char* curve) { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

// An RSA public key with a modulus of exactly `bits` bits (no private half needed).
KeyPtr rsaPublicKey(int bits) {
    BignumPtr n(BN_new()), e(BN_new());
    // BN_RAND_TOP_ONE sets the highest bit, so 2047 gives a number of exactly 2047 bits and never
    // a shorter one. It is a random odd number, not a product of chosen primes, which makes the
    // key fit for size checks only.
    BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_set_word(e.get(), 65537);
    ParamBuildPtr b(OSSL_PARAM_BLD_new());
    // The builder keeps only a pointer to the number until OSSL_PARAM_BLD_to_param copies it, so n
    // and e must live past that call.
    OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    ParamsPtr params(OSSL_PARAM_BLD_to_param(b.get()));
    KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Null tells EVP_PKEY_fromdata to allocate the key; the KeyPtr returned below then owns it.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
    return KeyPtr(key);
}

TEST(FipsChainFilter, AcceptsOnlyApprovedKeys) {
    struct Case {
        const char* what;
        KeyPtr key;
        bool approved;
    };
    // Neighbouring sizes fix both edges of the RSA range: 2047 bits is refused and 2048 taken,
    // 16384 is taken and 16385 refused. secp256k1 shows that the curve itself counts and not its
    // size, since P-256 is as large and passes.
    std::vector<Case> cases;
    cases.push_back({"P-256", ecKey("P-256"), true});
    cases.push_back({"P-384", ecKey("P-384"), true});
    cases.push_back({"P-521", ecKey("P-521"), true});
    cases.push_back({"secp256k1", ecKey("secp256k1"), false});
    cases.push_back({"Ed25519", KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), false});
    cases.push_back({"RSA 1024", rsaPublicKey(1024), false});
    cases.push_back({"RSA 2047", rsaPublicKey(2047), false});
    cases.push_back({"RSA 2048", rsaPublicKey(2048), true});
    cases.push_back({"RSA 16384", rsaPublicKey(16384), true});
    cases.push_back({"RSA 16385", rsaPublicKey(16385), false});
    for (const auto& c : cases) {
        // An empty key would say nothing about the filter, so the test stops here instead of
        // passing a null pointer on.
        ASSERT_TRUE(c.key) << c.what;
        EXPECT_EQ(fips::chainKeyApproved(c.key.get()), c.approved) << c.what;
    }
}

TEST(ServerIdentity, TellsHostNamesFromIpLiterals) {
    struct Case {
        const char* in;
        const char* host;
        const char* ip;
    } cases[] = {
        {"example.com", "example.com", ""},   {"example.com.", "example.com", ""},
        {"127.0.0.1", "", "127.0.0.1"},       {"::1", "", "::1"},
        {"[2001:db8::1]", "", "2001:db8::1"}, {"127.1", "127.1", ""},
    };
    // A trailing dot and the brackets round an IPv6 literal are dropped from host and ip, while
    // name keeps the input as given. For these inputs exactly one of host and ip is filled.
    // "127.1" counts as a host name because it is not a full four-part address.
    for (const auto& c : cases) {
        ServerIdentity id = ServerIdentity::parse(c.in);
        EXPECT_EQ(id.host, c.host) << c.in;
        EXPECT_EQ(id.ip, c.ip) << c.in;
        EXPECT_EQ(id.name, c.in);
    }
}

TEST(CertFailureKind, MapsVerificationCodes) {
    struct Case {
        int code;
        CertFailure kind;
    } cases[] = {
        {X509_V_ERR_CERT_HAS_EXPIRED, CertFailure::CertificateInvalid},
        {X509_V_ERR_CERT_NOT_YET_VALID, CertFailure::CertificateInvalid},
        {X509_V_ERR_INVALID_CA, CertFailure::CertificateInvalid},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, CertFailure::CertificateInvalid},
        {X509_V_ERR_EXCLUDED_VIOLATION, CertFailure::CertificateInvalid},
        {X509_V_ERR_INVALID_PURPOSE, CertFailure::CertificateInvalid},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CertFailure::UnknownAuthority},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, CertFailure::UnknownAuthority},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, CertFailure::UnknownAuthority},
        {X509_V_ERR_HOSTNAME_MISMATCH, CertFailure::HostnameMismatch},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, CertFailure::HostnameMismatch},
        {X509_V_ERR_EE_KEY_TOO_SMALL, CertFailure::None},
        {X509_V_ERR_CA_KEY_TOO_SMALL, CertFailure::None},
        {X509_V_ERR_CA_MD_TOO_WEAK, CertFailure::None},
        {X509_V_ERR_OUT_OF_MEM, CertFailure::None},
    };
    // A bad signature counts as UnknownAuthority, like a missing issuer. Key size, weak digest and
    // memory codes have no kind and give None, so None from this mapping does not mean that
    // verification succeeded.
    for (const auto& c : cases) EXPECT_EQ(certFailureKind(c.code), c.kind) << c.code;
}

// ---- chain verification on certificates made here

struct Issued {
    // Kept together with its private key, so that one certificate can sign the next.
    CertPtr cert;
    KeyPtr key;
};

// Parses the text form of an extension and appends it (position -1). The context names subject and
// issuer because some extension texts are resolved against them. ASSERT_NE needs a void function
// and leaves only this helper: after a failure issue() still goes on to sign.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the parsed object still belongs to this function.
    X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (self-signed when null), valid from
// `fromDays` to `toDays` around now, with the given extensions.
Issued issue(const char* cn, const Issued* issuer, std::vector<std::pair<int, const char*>> exts, long fromDays = -1,
             long toDays = 30) {
    Issued out;
    out.key = ecKey("P-256");
    out.cert.reset(X509_new());
    X509* c = out.cert.get();
    X509_set_version(c, X509_VERSION_3);
    // Shared by all calls, so that no two certificates get the same serial number. The first one
    // gets 2, because the counter is raised before use.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The subject has to be filled in by now, since a self-signed certificate copies its own name
    // as issuer.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    // The offset is in seconds from now: fromDays = -1 gives -86400. A start in the past makes a
    // default certificate valid from the moment it exists.
    X509_gmtime_adj(X509_getm_notBefore(c), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(c), toDays * 86400);
    X509_set_pubkey(c, out.key.get());
    X509* signerCert = issuer ? issuer->cert.get() : c;
    for (auto [nid, value] : exts) addExt(c, signerCert, nid, value);
    // Signing comes last because the signature covers names, dates, key and extensions; a field
    // changed afterwards would invalidate it.
    X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
    return out;
}

// Without a pathlen there is no limit on the number of intermediates below.
const std::pair<int, const char*> kCa{NID_basic_constraints, "critical,CA:TRUE"};
// Equals the default name in Verify::run, so tests of other rules get past the name check.
const std::pair<int, const char*> kLeafSan{NID_subject_alt_name, "DNS:a.example"};

struct Verify {
    std::vector<X509*> pool;
    // Each call builds a new store, so one run cannot influence the next. The server's own
    // certificate comes first in sent, followed by its intermediates. The store takes its own
    // references, so freeing it leaves the certificates with their Issued owners.
    core::Status run(std::vector<X509*> sent, const char* name = "a.example") {
        X509StorePtr store(X509_STORE_new());
        for (X509* c : pool) X509_STORE_add_cert(store.get(), c);
        return verifyChain(store.get(), sent, ServerIdentity::parse(name));
    }
};

// Empty text stands for success; a failure has to carry at least one cause.
std::string causeOf(const core::Status& s) { return s ? "" : s.error().causes().at(0).message(); }
// None comes back for success and also for a cause without a kind, so the tests compare the text
// as well.
CertFailure kindOf(const core::Status& s) { return s ? CertFailure::None : s.error().causes().at(0).certFailure(); }

TEST(VerifyChain, ChecksIntermediatesButNotTheAnchorAsCa) {
    Issued root = issue("Root", nullptr, {kCa});
    Issued notCa = issue("Not A CA", &root, {{NID_basic_constraints, "critical,CA:FALSE"}});
    Issued leaf = issue("leaf", &notCa, {kLeafSan});
    Verify v{{root.cert.get()}};
    core::Status s = v.run({leaf.cert.get(), notCa.cert.get()});
    EXPECT_EQ(causeOf(s), "x509: certificate is not authorized to sign other certificates");
    EXPECT_EQ(kindOf(s), CertFailure::CertificateInvalid);
    EXPECT_EQ(s.error().message(), "tls: failed to verify certificate: " + causeOf(s));

    // The same CA:FALSE certificate is now in the pool and the chain ends at it. An anchor is
    // trusted as it stands, so the CA check that failed above does not apply.
    Verify anchoredOnNonCa{{notCa.cert.get()}};
    EXPECT_TRUE(anchoredOnNonCa.run({leaf.cert.get()}));
}

TEST(VerifyChain, PathLengthConstraintApplies) {
    // pathlen:0 lets the root sign server certificates but allows no CA in between. The chain
    // leaf, Inter, Root has one intermediate against a limit of zero, although Inter is a proper
    // CA.
    Issued root = issue("Root", nullptr, {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"}});
    Issued inter = issue("Inter", &root, {kCa});
    Issued leaf = issue("leaf", &inter, {kLeafSan});
    Verify v{{root.cert.get()}};
    core::Status s = v.run({leaf.cert.get(), inter.cert.get()});
    EXPECT_EQ(causeOf(s), "x509: too many intermediates for path length constraint");
    EXPECT_EQ(kindOf(s), CertFailure::CertificateInvalid);
}

TEST(VerifyChain, ExtendedKeyUsageMustAllowServerAuthentication) {
    Issued root = issue("Root", nullptr, {kCa});
    Issued client = issue("leaf", &root, {kLeafSan, {NID_ext_key_usage, "clientAuth"}});
    Issued clientOnlyRoot = issue("Client Root", nullptr, {kCa, {NID_ext_key_usage, "clientAuth"}});
    // This leaf has no usage extension of its own, so the refusal must come from the clientAuth
    // limit on its root. For key usage the anchor is not exempt, unlike in the CA check.
    Issued underIt = issue("leaf", &clientOnlyRoot, {kLeafSan});
    Verify v{{root.cert.get(), clientOnlyRoot.cert.get()}};
    for (X509* leaf : {client.cert.get(), underIt.cert.get()}) {
        core::Status s = v.run({leaf});
        EXPECT_EQ(causeOf(s), "x509: certificate specifies an incompatible key usage");
        EXPECT_EQ(kindOf(s), CertFailure::CertificateInvalid);
    }
}

TEST(VerifyChain, ReportsServerValidityThenNameThenChain) {
    Issued root = issue("Root", nullptr, {kCa});
    // Never put into the pool, so the leaves it signs have an unknown authority on top of their
    // other fault.
    Issued stranger = issue("Stranger", nullptr, {kCa});
    Issued expiredInter = issue("Inter", &root, {kCa}, -10, -2);
    Issued wrongHostUnknownCa = issue("leaf", &stranger, {{NID_subject_alt_name, "DNS:b.example"}});
    Issued expiredUnknownCa = issue("leaf", &stranger, {kLeafSan}, -10, -1);
    Issued underExpired = issue("leaf", &expiredInter, {kLeafSan});
    Verify v{{root.cert.get()}};

    // Wrong name and unknown authority together: the name is reported.
    core::Status s = v.run({wrongHostUnknownCa.cert.get()});
    EXPECT_EQ(causeOf(s), "x509: certificate is valid for b.example, not a.example");
    EXPECT_EQ(kindOf(s), CertFailure::HostnameMismatch);

    // Expired, asked for under a wrong name and of unknown authority: the dates win over both. The
    // message goes on with the current time, so only its fixed beginning is compared.
    s = v.run({expiredUnknownCa.cert.get()}, "b.example");
    EXPECT_NE(causeOf(s).find("x509: certificate has expired or is not yet valid: current time "), std::string::npos);
    EXPECT_EQ(kindOf(s), CertFailure::CertificateInvalid);

    // The leaf is in order here, so the failure comes from the intermediate, which ran out two
    // days ago.
    s = v.run({underExpired.cert.get(), expiredInter.cert.get()});
    EXPECT_NE(causeOf(s).find(" is after "), std::string::npos) << causeOf(s);
    EXPECT_EQ(kindOf(s), CertFailure::CertificateInvalid);
}

TEST(VerifyChain, HostNamesMatchAlternativeNamesOnly) {
    Issued root = issue("Root", nullptr, {kCa});
    Issued wildcard = issue("a.example", &root, {{NID_subject_alt_name, "DNS:*.b.example"}});
    Issued partial = issue("a.example", &root, {{NID_subject_alt_name, "DNS:a*.b.example"}});
    // The common name is a.example, the very name asked for below, and must still not count.
    Issued emailOnly = issue("a.example", &root, {{NID_subject_alt_name, "email:x@a.example"}});
    Issued ips = issue("x", &root, {{NID_subject_alt_name, "IP:10.0.0.1,IP:::1"}});
    Verify v{{root.cert.get()}};
    // The star covers one whole label: a.b.example matches, x.a.b.example does not. A star after
    // other characters, as in a*.b.example, does not match ab.b.example.
    EXPECT_TRUE(v.run({wildcard.cert.get()}, "a.b.example"));
    EXPECT_FALSE(v.run({wildcard.cert.get()}, "x.a.b.example"));
    EXPECT_EQ(causeOf(v.run({partial.cert.get()}, "ab.b.example")),
              "x509: certificate is valid for a*.b.example, not ab.b.example");
    EXPECT_EQ(causeOf(v.run({emailOnly.cert.get()}, "a.example")),
              "x509: certificate is not valid for any names, but wanted to match a.example");
    // Addresses are compared with the IP entries, and a refusal lists those entries in certificate
    // order.
    EXPECT_TRUE(v.run({ips.cert.get()}, "::1"));
    EXPECT_EQ(causeOf(v.run({ips.cert.get()}, "10.0.0.2")),
              "x509: certificate is valid for 10.0.0.1, ::1, not 10.0.0.2");
}

}  // namespace
}  // namespace pf::trust
