// Reading the environment: the only source of configuration.
#pragma once

#include <string>

namespace pf::core {

// The variable's value, or `fallback` when it is unset or set to the empty text.
std::string getEnv(const char* name, const std::string& fallback);

}  // namespace pf::core
