// What tests read from the environment that `scripts/services start` writes (services.env).
#pragma once

#include <cstdlib>
#include <string>

namespace tavolk::testing {

// The variable's value, or "" when it is not set.
inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace tavolk::testing
