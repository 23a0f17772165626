// Test certificates made at test time (EC P-256, SHA-256) and their PEM text.
#pragma once

#include "trust/openssl_ptr.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace pf::trust::testing {

using trust::KeyPtr;
using trust::X509Ptr;

struct TestCert {
    X509Ptr cert;
    KeyPtr key;
    std::string der;
};

// A certificate with subject CN=`cn`, signed by `issuer` (self-signed when null).
TestCert makeCert(const std::string& cn, long serial = 1, const TestCert* issuer = nullptr, bool ca = true);

// `der` as a PEM block of `type`, body lines of 64 characters, lines ended by `eol`.
// `headers` (complete lines, without line ends) go right after the BEGIN line, followed by a
// blank line.
std::string pemBlock(std::string_view der, std::string_view type = "CERTIFICATE", std::string_view eol = "\n",
                     std::string_view headers = {});

std::string base64(std::string_view bytes);

// The CN of a certificate's subject.
std::string commonName(const X509* cert);

}  // namespace pf::trust::testing
