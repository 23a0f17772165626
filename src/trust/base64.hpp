// Strict base64 decoding (standard alphabet, '=' padding required) for PEM bodies and for
// the customer proxy certificate given in the environment.
#pragma once

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace pf::trust {

// Decodes `in`. Carriage returns and line feeds are skipped wherever they stand; any other
// byte outside the alphabet, a missing or misplaced '=', or anything but line breaks after
// the padding fails with "illegal base64 data at input byte N" (N counts every input
// byte, line breaks included). Unused low bits of the last group are not checked.
core::Result<std::string> decodeBase64(std::string_view in);

}  // namespace pf::trust
