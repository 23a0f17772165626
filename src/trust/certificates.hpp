// Assembling the trust pool from its three sources, in this order: the platform trust
// bundle (required), the offline depot certificate file (optional) and the customer proxy
// certificate in PROXY_CERTIFICATE (optional; PEM, or base64 of PEM). Every assembly reads
// all of them anew and logs what it loaded.
#pragma once

#include "core/error.hpp"
#include "trust/trust_pool.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace pf::trust {

// Fixed while the process initialises, before main runs, from PLATFORM_TRUST_BUNDLE and
// OFFLINE_DEPOT_CERTIFICATES_PATH (their defaults when unset or empty).
const std::string& platformTrustBundlePath();
const std::string& depotCertificatesPath();

// One assembly: a fresh pool, or the error of the first source that failed (nothing of a
// failed assembly is handed on). Blocking file reads: never call it on an I/O thread.
core::Result<TrustPoolPtr> loadAllCertificates();

// A new pool holding the certificates of the bundle at `path`, which must yield at least one.
core::Result<std::shared_ptr<TrustPool>> loadPlatformTrustStore(const std::string& path);

// Adds the certificates of the file at `path` to `pool`. A missing or zero-length file is
// skipped; any other file must yield at least one certificate.
core::Status loadDepotCertificates(TrustPool& pool, const std::string& path);

// The base64 decoding of `text` when all of it is strict base64, else `text` unchanged.
// Logs which of the two it was (nothing for an empty text).
std::string decodeBase64IfNeeded(std::string_view text);

}  // namespace pf::trust
