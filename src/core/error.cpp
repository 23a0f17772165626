/*
 * Builds immutable, shared nodes, so copying an Error copies a pointer rather than its message and
 * causes.
 */
#include "core/error.hpp"

namespace pf::core {

const Error::Node& Error::emptyNode() {
    // One static node serves every default-constructed Error, so message() always has something to
    // refer to.
    static const Node empty;
    return empty;
}

Error::Error(std::string message, CertFailure kind)
    : node_(std::make_shared<const Node>(Node{std::move(message), kind, {}})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), CertFailure::None, {std::move(cause)}})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(std::make_shared<const Node>(Node{std::move(message), CertFailure::None, std::move(causes)})) {}

}  // namespace pf::core
