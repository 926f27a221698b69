// The purge command line: "velquin --purge-..." removes or inventories the application's own
// data before anything else starts, prints one JSON line and exits with 0, 1, 2 or 10.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "session_store/purge.h"

namespace desktop {

// The roaming and local roots (the user's config and data homes), or "Roaming" and "Local"
// inside CVL_PURGE_ROOT, which must hold the marker file ".cvl-purge-test-root".
vq::Result<session_store::purge::PurgeRoots, std::string> resolve_purge_roots();

// CVL_KEYSTORE_SERVICE trimmed when set and not blank, else "Corvalent".
std::string purge_keystore_service();

// Writes the reply line to standard output and, with CVL_PURGE_LOG set, appends it there.
void print_purge_reply(const std::string& line);

// `args` without the program path. None when no argument begins with "--purge-" (start as
// usual); otherwise the process's exit code, the work done and the reply printed.
std::optional<int> run_purge_command_line(const std::vector<std::string>& args);

}  // namespace desktop
