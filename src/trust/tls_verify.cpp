/*
 * Judges a server's certificate chain in four stages and reduces a failure to one error.
 * verifyServerChain runs the limit on sent RSA keys, path validation, the signature hash rule and
 * the FIPS key rule, stopping at the first that fails. The last two read the chain that path
 * validation left in the X509_STORE_CTX, so they must follow it. During path validation OpenSSL
 * calls collectIssue, which records problems in a Collector attached to the context, and reported
 * then picks one. The caller applies applyVerifyParams beforehand, as verifyChain does outside a
 * handshake.
 */
#include "trust/tls_verify.hpp"

#include "core/text.hpp"
#include "trust/fips.hpp"
#include "trust/openssl_ptr.hpp"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>
#include <vector>

namespace pf::trust {
namespace {

using core::CertFailure;

struct Issue {
    int code;
    // Position in the chain: 0 is the server's own certificate, and higher numbers lead towards
    // the anchor.
    int depth;
    std::string message;
};

// Collects every problem OpenSSL finds during one verification, so that the one
// reported can be chosen by the order of the checks rather than OpenSSL's own order.
struct Collector {
    // Borrowed from validatePath's caller; it is read during X509_verify_cert to word the
    // messages.
    const ServerIdentity* id;
    std::vector<Issue> issues;
};

// The slot is allocated once, on first use, and shared by all contexts; storing and fetching the
// Collector must go through the same index. With no free callback registered, OpenSSL does not own
// the pointer kept there.
int collectorIndex() {
    static const int idx = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

// The Z is a literal, so the caller must pass a UTC time. A four-digit year gives 20 characters
// and a terminator, which fits the 32-byte buffer.
std::string rfc3339(const std::tm& tm) {
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string asn1TimeText(const ASN1_TIME* t) {
    std::tm tm{};
    // The null test has to come first: ASN1_TIME_to_tm takes a null pointer to mean the current
    // time and would succeed with it.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "(invalid time)";
    return rfc3339(tm);
}

// Gives the time the validity check used: a time fixed on the context, as verifyChain does when
// given one, sets X509_V_FLAG_USE_CHECK_TIME and is read back here. Otherwise the clock is read,
// so an error text agrees with the comparison behind it.
std::string verificationTimeText(X509_STORE_CTX* ctx) {
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    std::time_t now = (X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME)
                          ? X509_VERIFY_PARAM_get_time(param)
                          : std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return rfc3339(tm);
}

// Takes the first common name, copying its bytes by length and without converting their encoding,
// so callers print it with %q. A name without one is shown whole in OpenSSL's one-line form, such
// as /C=US/O=Example, cut to fit the buffer.
std::string commonName(const X509_NAME* name) {
    int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) {
        char buf[256];
        X509_NAME_oneline(name, buf, sizeof buf);
        return buf;
    }
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// The DNS names or the IP addresses among the certificate's subject alternative names.
std::vector<std::string> altNames(X509* cert, int type) {
    std::vector<std::string> out;
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    // A certificate without the extension, or with one that cannot be decoded, gives a null
    // pointer; the loop then does not run and the list is empty.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn->type != type) continue;
        // The value is a union, readable only after the type test above. Any type other than
        // GEN_DNS is read as an IP address, so callers must pass GEN_DNS or GEN_IPADD.
        const ASN1_STRING* s = type == GEN_DNS ? gn->d.dNSName : gn->d.iPAddress;
        const unsigned char* p = ASN1_STRING_get0_data(s);
        int len = ASN1_STRING_length(s);
        if (type == GEN_DNS) {
            // A name from the peer's certificate: quoted when it holds bytes an error text
            // should not carry as they are (line breaks, escapes).
            out.push_back(core::quoteIfUnusual(
                std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len))));
        } else if (len == 4 || len == 16) {
            // The length picks the family: 4 bytes for IPv4, 16 for IPv6. Addresses of another
            // length are left out of the list, and the buffer is large enough for either text
            // form.
            char buf[INET6_ADDRSTRLEN];
            if (inet_ntop(len == 4 ? AF_INET : AF_INET6, p, buf, sizeof buf)) out.emplace_back(buf);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

std::string hostMismatchText(X509* leaf, const ServerIdentity& id) {
    bool hasSan = X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0;
    // Verification ignores the common name, so this asks separately whether it would have matched:
    // with flags 0, X509_check_host falls back to it. A certificate with common name db.local and
    // no alternative names, checked for db.local, gets this more telling message.
    if (!hasSan && X509_check_host(leaf, id.name.c_str(), id.name.size(), 0, nullptr) == 1)
        return "x509: certificate relies on legacy Common Name field, use SANs instead";
    if (id.isIp()) {
        auto ips = altNames(leaf, GEN_IPADD);
        if (ips.empty())
            return core::format("x509: cannot validate certificate for %s because it doesn't contain any IP SANs",
                                id.name);
        return core::format("x509: certificate is valid for %s, not %s", joined(ips), id.name);
    }
    auto dns = altNames(leaf, GEN_DNS);
    if (dns.empty())
        return core::format("x509: certificate is not valid for any names, but wanted to match %s", id.name);
    return core::format("x509: certificate is valid for %s, not %s", joined(dns), id.name);
}

// Must run inside the verification callback, while the certificate at fault is at hand. The
// certificate must not be null; collectIssue checks that first.
std::string issueText(X509_STORE_CTX* ctx, int code, X509* cert, const ServerIdentity& id) {
    switch (code) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return core::format("x509: certificate has expired or is not yet valid: current time %s is after %s",
                                verificationTimeText(ctx), asn1TimeText(X509_get0_notAfter(cert)));
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return core::format("x509: certificate has expired or is not yet valid: current time %s is before %s",
                                verificationTimeText(ctx), asn1TimeText(X509_get0_notBefore(cert)));
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return hostMismatchText(cert, id);
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return core::format(
                "x509: certificate signed by unknown authority (possibly because of %q while trying to "
                "verify candidate authority certificate %q)",
                "x509: signature verification failed", commonName(X509_get_issuer_name(cert)));
        case X509_V_ERR_INVALID_CA:
            return "x509: certificate is not authorized to sign other certificates";
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return "x509: too many intermediates for path length constraint";
        case X509_V_ERR_INVALID_PURPOSE:
            return "x509: certificate specifies an incompatible key usage";
        case X509_V_ERR_PERMITTED_VIOLATION:
        case X509_V_ERR_EXCLUDED_VIOLATION:
            return "x509: a root or intermediate certificate is not authorized to sign for this name";
        default:
            // Codes without a text of their own are worded by their kind, so moving a code into or
            // out of the UnknownAuthority group of certFailureKind also changes its message here.
            if (certFailureKind(code) == CertFailure::UnknownAuthority)
                return "x509: certificate signed by unknown authority";
            return core::format("x509: %s", X509_verify_cert_error_string(code));
    }
}

// A pool certificate is an anchor whether or not it is marked as a CA: problems that only
// say the anchor is no CA are not problems. An anchor whose extended key usage excludes
// server authentication still fails.
bool anchorExempt(X509_STORE_CTX* ctx, int code, int depth, X509* cert) {
    int len = sk_X509_num(X509_STORE_CTX_get0_chain(ctx));
    // The anchor is the last certificate of the chain and comes from the store. With a chain of 3
    // of which 2 were sent, depth 2 qualifies; if all 3 were sent, no anchor was reached and depth
    // 2 does not. The server's own certificate at depth 0 gets no exemption, even when it is in
    // the pool.
    if (depth == 0 || depth != len - 1 || depth < X509_STORE_CTX_get_num_untrusted(ctx)) return false;
    switch (code) {
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return true;
        case X509_V_ERR_INVALID_PURPOSE: {
            // Without the extension OpenSSL returns all bits set, so such an anchor is exempt. One
            // limited to client authentication has neither bit, and the problem is kept.
            std::uint32_t eku = X509_get_extended_key_usage(cert);
            return (eku & (XKU_SSL_SERVER | XKU_ANYEKU)) != 0;
        }
        default:
            return false;
    }
}

int collectIssue(int ok, X509_STORE_CTX* ctx) {
    // OpenSSL also calls back for certificates that pass, with ok set to 1; there is nothing to
    // record then.
    if (ok == 1) return 1;
    auto* c = static_cast<Collector*>(X509_STORE_CTX_get_ex_data(ctx, collectorIndex()));
    int code = X509_STORE_CTX_get_error(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    // Returning 0 stops the verification. If nothing was collected before, validatePath builds the
    // issue from the context's error code.
    if (c == nullptr || cert == nullptr) return 0;
    if (!anchorExempt(ctx, code, depth, cert)) c->issues.push_back({code, depth, issueText(ctx, code, cert, *c->id)});
    return 1;  // go on, so that every problem is seen
}

// The problem to report: the server certificate's validity first, then its name, then
// the first problem met while building and checking the chain.
const Issue& reported(const std::vector<Issue>& issues) {
    // Only the server certificate's dates take precedence; an expired intermediate has a depth
    // above 0 and keeps its place in the order met. With unknown authority, name mismatch and
    // expiry all collected at depth 0, expiry is returned.
    for (const auto& i : issues)
        if (i.depth == 0 && (i.code == X509_V_ERR_CERT_HAS_EXPIRED || i.code == X509_V_ERR_CERT_NOT_YET_VALID))
            return i;
    for (const auto& i : issues)
        if (i.code == X509_V_ERR_HOSTNAME_MISMATCH || i.code == X509_V_ERR_IP_ADDRESS_MISMATCH) return i;
    // The list must not be empty, which validatePath ensures. The result refers into the list and
    // is valid only as long as it is.
    return issues.front();
}

// Builds two levels: the outer error has the prefixed text, and the inner one holds the bare cause
// together with the kind.
core::Error verifyFailure(const std::string& cause, CertFailure kind) {
    return core::Error("tls: failed to verify certificate: " + cause, core::Error(cause, kind));
}

// OpenSSL chooses the TLS alert from the context's error, so each failing check sets a code here,
// even where the path itself was valid.
core::Status fail(X509_STORE_CTX* ctx, int alertCode, core::Error e) {
    X509_STORE_CTX_set_error(ctx, alertCode);
    return e;
}

// Maps the signature algorithm to its hash and key type: SHA-1 with RSA gives SHA1-RSA. Null means
// that the hash is neither SHA-1 nor MD5, or that OpenSSL does not know the algorithm.
const char* weakSignatureName(X509* cert) {
    int md = NID_undef, pk = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md, &pk) != 1) return nullptr;
    bool ec = pk == NID_X9_62_id_ecPublicKey;
    if (md == NID_sha1) return ec ? "ECDSA-SHA1" : pk == NID_dsa ? "DSA-SHA1" : "SHA1-RSA";
    if (md == NID_md5) return "MD5-RSA";
    return nullptr;
}

// Signatures below the anchor made with SHA-1 or MD5 cannot be verified under the policy:
// the issuer then counts as unknown.
core::Status checkSignatureHashes(X509_STORE_CTX* ctx) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    // Stops one short of the end because the anchor is trusted by being in the pool, not by its
    // signature. A chain of 3 has entries 0 and 1 checked; a chain of 1 has none. The message
    // names the next certificate, the issuer.
    for (int i = 0; i + 1 < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        if (const char* alg = weakSignatureName(cert)) {
            std::string insecure = core::format("x509: cannot verify signature: insecure algorithm %s", alg);
            return fail(
                ctx, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                verifyFailure(core::format("x509: certificate signed by unknown authority (possibly "
                                           "because of %q while trying to verify candidate authority "
                                           "certificate %q)",
                                           insecure, commonName(X509_get_subject_name(sk_X509_value(chain, i + 1)))),
                              CertFailure::UnknownAuthority));
        }
    }
    return {};
}

// Covers every certificate sent, whether or not it ends up in the chain, and runs before path
// validation uses any of the keys to check signatures. A key of exactly 8192 bits passes. The
// error has no verification prefix and no failure kind.
core::Status checkSentKeySizes(X509_STORE_CTX* ctx) {
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
    for (int i = 0; i < sk_X509_num(sent); ++i) {
        EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(sent, i));
        if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) > 8192)
            return fail(
                ctx, X509_V_ERR_CERT_REJECTED,
                core::Error(core::format("tls: server sent certificate containing RSA key larger than %d bits", 8192)));
    }
    return {};
}

core::Status checkFipsChain(X509_STORE_CTX* ctx) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    // Unlike the hash check, this includes the anchor, because its key also vouches for the chain.
    // Just the one chain that was built is examined; no other path is tried.
    for (int i = 0; i < sk_X509_num(chain); ++i)
        if (!fips::chainKeyApproved(X509_get0_pubkey(sk_X509_value(chain, i))))
            return fail(ctx, X509_V_ERR_CERT_REJECTED,
                        verifyFailure("tls: no FIPS compatible certificate chains found", CertFailure::None));
    return {};
}

core::Status validatePath(X509_STORE_CTX* ctx, const ServerIdentity& id) {
    Collector collector{&id, {}};
    X509_STORE_CTX_set_ex_data(ctx, collectorIndex(), &collector);
    X509_STORE_CTX_set_verify_cb(ctx, collectIssue);
    int rc = X509_verify_cert(ctx);
    // The Collector lives on this stack frame, so the context must not keep its address. The
    // callback stays installed and returns 0 for a failure once the pointer is gone.
    X509_STORE_CTX_set_ex_data(ctx, collectorIndex(), nullptr);
    // Covers failures the callback could not record, such as those with no current certificate. An
    // OK code is replaced so that the context is not marked as verified on a failure.
    if (rc <= 0 && collector.issues.empty()) {
        int code = X509_STORE_CTX_get_error(ctx);
        if (code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
        collector.issues.push_back(
            {code, X509_STORE_CTX_get_error_depth(ctx), core::format("x509: %s", X509_verify_cert_error_string(code))});
    }
    // The collected list decides, not rc: collectIssue answers 1 to recorded problems, so
    // X509_verify_cert can report success although there are some.
    if (collector.issues.empty()) return {};
    const Issue& issue = reported(collector.issues);
    return fail(ctx, issue.code, verifyFailure(issue.message, certFailureKind(issue.code)));
}

}  // namespace

ServerIdentity ServerIdentity::parse(std::string_view serverName) {
    ServerIdentity id{std::string(serverName), {}, {}};
    std::string bare(serverName);
    // Brackets are removed for the address test alone: "[::1]" gives ip "::1" while name keeps the
    // brackets. The size test leaves "[]" as it is.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    unsigned char buf[16];
    if (inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1) {
        id.ip = bare;
    } else {
        id.host = std::string(serverName);
        // One trailing dot is dropped, since certificates list names without it: "example.com."
        // becomes host "example.com". The name "." leaves host empty, which the handshake rejects
        // just like an empty name.
        if (!id.host.empty() && id.host.back() == '.') id.host.pop_back();
    }
    return id;
}

bool applyVerifyParams(X509_VERIFY_PARAM* param, const ServerIdentity& id) {
    // Lets a chain end at any store certificate, such as an intermediate, instead of requiring a
    // self-signed root.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // The common name is not consulted, and a wildcard must be a whole label: *.example.com can
    // match, w*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (id.isIp()) return X509_VERIFY_PARAM_set1_ip_asc(param, id.ip.c_str()) == 1;
    return X509_VERIFY_PARAM_set1_host(param, id.host.c_str(), id.host.size()) == 1;
}

core::Status verifyServerChain(X509_STORE_CTX* ctx, const ServerIdentity& id) {
    if (auto s = checkSentKeySizes(ctx); !s) return s;
    if (auto s = validatePath(ctx, id); !s) return s;
    if (auto s = checkSignatureHashes(ctx); !s) return s;
    if (auto s = checkFipsChain(ctx); !s) return s;
    // Exempted anchor problems leave their code in the context although the callback let them
    // pass. Without this reset, a handshake that succeeded would still show a verification error.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return {};
}

// How OpenSSL's verification codes map onto the kinds of certificate failure. The
// fourth kind (system roots unavailable) has no code here: the store is always the
// trust pool, never the operating system's.
core::CertFailure certFailureKind(int code) {
    // The result goes into the error's kind and, for UnknownAuthority, also selects the text in
    // issueText. Codes not listed fall to None, so a new OpenSSL code has no kind until it is
    // added.
    switch (code) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        case X509_V_ERR_INVALID_NON_CA:
        case X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED:
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        case X509_V_ERR_INVALID_EXTENSION:
        case X509_V_ERR_INVALID_POLICY_EXTENSION:
        case X509_V_ERR_NO_EXPLICIT_POLICY:
        case X509_V_ERR_PERMITTED_VIOLATION:
        case X509_V_ERR_EXCLUDED_VIOLATION:
        case X509_V_ERR_SUBTREE_MINMAX:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
        case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
        case X509_V_ERR_AKID_SKID_MISMATCH:
        case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
            return CertFailure::CertificateInvalid;
        // A bad signature counts as an unknown authority, not an invalid certificate: the
        // candidate issuer is not shown to have signed it. checkSignatureHashes reports its
        // failures under the same kind.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_PATH_LOOP:
            return CertFailure::UnknownAuthority;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return CertFailure::HostnameMismatch;
        default:  // key too small, digest too weak (security levels), out of memory, ...
            return CertFailure::None;
    }
}

core::Status verifyChain(X509_STORE* store, std::span<X509* const> sent, const ServerIdentity& id,
                         std::optional<std::time_t> at) {
    if (sent.empty()) return core::Error("tls: server sent no certificate");
    // The context refers to this stack without copying it, so it is declared first and thus
    // destroyed after the context. It includes the server's own certificate, which brings that one
    // under the key size check too.
    X509StackPtr untrusted(sk_X509_new_null());
    for (X509* c : sent) sk_X509_push(untrusted.get(), c);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The "ssl_server" defaults bring in the server-authentication purpose, which
    // applyVerifyParams does not set itself. In a handshake, OpenSSL applies these defaults before
    // the callback runs.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, sent.front(), untrusted.get()) != 1 ||
        X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1 ||
        !applyVerifyParams(X509_STORE_CTX_get0_param(ctx.get()), id))
        return core::Error("tls: cannot set up certificate verification");
    if (at) X509_STORE_CTX_set_time(ctx.get(), 0, *at);
    return verifyServerChain(ctx.get(), id);
}

}  // namespace pf::trust
