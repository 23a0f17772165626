/*
 * Copies an environment variable into a string, treating empty as unset.
 */
#include "core/env.hpp"

#include <cstdlib>

namespace pf::core {

std::string getEnv(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return v;
}

}  // namespace pf::core
