/*
 * Classifies an error by testing each link of its cause chain for a certificate failure.
 */
#include "forwarding/ssl_error.hpp"

namespace pf::forwarding {

bool isSSLError(const core::Error* err) {
    if (err == nullptr) return false;
    return err->any([](const core::Error& e) {
        switch (e.certFailure()) {
            case core::CertFailure::CertificateInvalid:
            case core::CertFailure::UnknownAuthority:
            case core::CertFailure::HostnameMismatch:
            case core::CertFailure::SystemRootsUnavailable:
                return true;
            // No default label, so compilers can warn about an unhandled new kind, which would
            // otherwise return false.
            case core::CertFailure::None:
                break;
        }
        return false;
    });
}

}  // namespace pf::forwarding
