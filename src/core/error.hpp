// The error value every fallible operation returns: a message, the causes it wraps
// (at any depth) and, for certificate-verification failures, the failure's kind as data.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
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
    // An error with an empty message. It allocates nothing, so that a success (a Status
    // holds an unused Error) costs nothing either.
    Error() = default;
    explicit Error(std::string message, CertFailure kind = CertFailure::None);
    // The message is the whole text of the new error (usually a prefix plus the
    // cause's message); the cause stays attached.
    Error(std::string message, Error cause);
    Error(std::string message, std::vector<Error> causes);

    const std::string& message() const { return node().message; }
    CertFailure certFailure() const { return node().kind; }
    const std::vector<Error>& causes() const { return node().causes; }

    // True when this error or any cause it wraps, at any depth, satisfies `pred`.
    template <class Pred>
    bool any(Pred&& pred) const {
        if (pred(*this)) return true;
        for (const auto& c : node().causes)
            if (c.any(pred)) return true;
        return false;
    }

private:
    struct Node {
        std::string message;
        CertFailure kind = CertFailure::None;
        std::vector<Error> causes;
    };
    const Node& node() const { return node_ ? *node_ : emptyNode(); }
    static const Node& emptyNode();
    std::shared_ptr<const Node> node_;
};

// Either a value or an Error. Converts implicitly from both, so `return value;` and
// `return Error(...);` both work, also when T is a text.
template <class T>
class [[nodiscard]] Result {
public:
    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                   !std::is_same_v<std::decay_t<U>, Result>,
                               int> = 0>
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
    // A value made in place from `args`, for a caller that fills it where it stays.
    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    bool has_value() const { return v_.index() == 0; }
    bool has_error() const { return v_.index() == 1; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        check();
        return std::get<0>(v_);
    }
    const T& value() const& {
        check();
        return std::get<0>(v_);
    }
    T&& value() && {
        check();
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    void check() const {
        if (has_error()) throw std::runtime_error(std::get<1>(v_).message());
    }
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)), failed_(true) {}  // NOLINT
    bool has_value() const { return !failed_; }
    bool has_error() const { return failed_; }
    explicit operator bool() const { return !failed_; }
    void value() const {
        if (failed_) throw std::runtime_error(e_.message());
    }
    const Error& error() const { return e_; }

private:
    Error e_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace pf::core
