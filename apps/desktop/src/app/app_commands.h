// Bodies of the application commands that need only the shell.
#pragma once

#include <optional>
#include <string>

namespace desktop {

struct AppFlags {
  std::optional<std::string> seed_sessions;  // text for the page to load as its first sessions
  bool first_run_notice = false;
};

// Reads CVL_SEED_SESSIONS (a file that is missing, unreadable or not UTF-8 gives none) and
// decides the first-run notice (CVL_SHOW_FIRST_RUN, else not isolated). Never fails.
// The command adds what the page must not promise beyond: "capture_protection" (whether this
// desktop can keep the overlay out of screen capture) and "update_site" (the release source the
// update check asks, or null when this build checks for no updates).
AppFlags app_flags_body();

bool is_valid_utf8(std::string_view text);

}  // namespace desktop
