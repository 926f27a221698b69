/*
 * Reads the process environment through getenv, keeping a variable that is present but empty apart
 * from one that is absent.
 */
#include "app/environment.h"

#include <cstdlib>

namespace desktop {

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_isolated_instance() {
  return env_present("CVL_ALLOW_MULTIPLE") || env_present("CVL_SETTINGS") || env_present("CVL_DATA_DIR");
}

}  // namespace desktop
