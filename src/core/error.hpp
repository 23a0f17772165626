// The error value every fallible operation returns: a message, the causes it wraps
// (at any depth) and, for certificate-verification failures, the failure's kind as data.
#pragma once

#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <vector>

namespace pf::core {

// Kinds of certificate-verification failure. Only the innermost error that the TLS
// layer creates carries one; wrappers keep it reachable through their causes.
enum class CertFailure {
    None,
    CertificateInvalid,
    UnknownAuthority,
    HostnameMismatch,
    SystemRootsUnavailable,
};

class Error {
public:
    Error() : Error(std::string()) {}
    explicit Error(std::string message, CertFailure kind = CertFailure::None);
    // The message is the whole text of the new error (usually a prefix plus the
    // cause's message); the cause stays attached.
    Error(std::string message, Error cause);
    Error(std::string message, std::vector<Error> causes);

    const std::string& message() const { return node_->message; }
    CertFailure certFailure() const { return node_->kind; }
    const std::vector<Error>& causes() const { return node_->causes; }

    // True when this error or any cause it wraps, at any depth, satisfies `pred`.
    template <class Pred>
    bool any(Pred&& pred) const {
        if (pred(*this)) return true;
        for (const auto& c : node_->causes)
            if (c.any(pred)) return true;
        return false;
    }

private:
    struct Node {
        std::string message;
        CertFailure kind = CertFailure::None;
        std::vector<Error> causes;
    };
    std::shared_ptr<const Node> node_;
};

// Lets Result<T>::value() throw when called on an error (a fault, not a normal path).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

using Status = Result<void>;

}  // namespace pf::core
