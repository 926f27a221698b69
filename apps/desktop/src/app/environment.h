// Environment tests shared by start-up and the commands.
#pragma once

#include <optional>
#include <string>

namespace desktop {

// A variable counts as set when it is present, whatever its value (the empty text included).
bool env_present(const char* name);
// The value when present.
std::optional<std::string> env_value(const char* name);

// Isolated instance: CVL_ALLOW_MULTIPLE, CVL_SETTINGS or CVL_DATA_DIR is present. An isolated
// instance has no single-instance guard, no tray and no first-run notice.
bool is_isolated_instance();

}  // namespace desktop
