#include "core/error.hpp"

#include <stdexcept>

namespace pf::core {

Error::Error(std::string message, CertFailure kind)
    : node_(std::make_shared<const Node>(Node{std::move(message), kind, {}})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), CertFailure::None, {std::move(cause)}})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), CertFailure::None, std::move(causes)})) {}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

}  // namespace pf::core
