// The process-wide FIPS 140 restriction of outbound TLS. When the system's OpenSSL
// configuration provides a FIPS provider the process runs on it; otherwise this layer
// stands in for the module: it fixes the approved TLS parameters every configuration
// uses and runs known-answer self-tests of the primitives the service relies on.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>

namespace pf::trust {

// Switches the restriction on and runs the self-tests, once per process (later calls
// return at once). Call it before the first log line. A failed self-test, or a FIPS
// provider that will not run in its FIPS mode, ends the process with status 1 after a
// short message on standard error; nothing is logged. When the OpenSSL configuration asks
// for a FIPS provider (activates one, or requires fips=yes) that does not load (module
// missing, its checksum or its own self-tests failed), the message is "FIPS provider not
// loaded: " and OpenSSL's errors.
void initialiseFips();

// True once initialiseFips() has run; the restriction is never switched off.
bool fipsRestrictionActive();

// The cryptographic module the process runs on, for tools that show it: the FIPS provider's
// name and version ("OpenSSL FIPS Provider 3.0.20"), or "stand-in layer" when no FIPS
// provider is loaded; then ", fips=yes" when every fetch requires a FIPS implementation.
std::string cryptoModule();

// The approved TLS parameters, in the order the client offers them.
namespace fips {
// TLS 1.2 suites (OpenSSL names): ECDHE with AES-GCM only.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
inline constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
// The first group is the one the TLS 1.3 key share is sent for.
inline constexpr const char* kGroups = "P-256:P-384:P-521";
inline constexpr const char* kSignatureSchemes =
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:rsa_pkcs1_sha384:"
    "ecdsa_secp384r1_sha384:rsa_pkcs1_sha512:ecdsa_secp521r1_sha512";

// Whether a certificate key may stand in a chain: RSA of 2048 to 16384 bits, or ECDSA on
// P-256, P-384 or P-521.
bool chainKeyApproved(const EVP_PKEY* key);

// Runs every known-answer test; returns the name of the first that fails, if any.
// `faultIn` names a test whose expected answer is deliberately spoiled ("*" for all).
std::optional<std::string> runSelfTests(const std::string& faultIn = {});
}  // namespace fips

}  // namespace pf::trust
