// The command side of the update check: the release source this build was given (if any), the
// installed version and the blocking body that runs the check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update_check/update_check.h"

namespace desktop {

// The installed version of this build.
std::string installed_version();
// The product site (https, no trailing slash) whose pages the page may open, a build setting.
std::string site_address();
// The public source repository page, a build setting.
std::string project_page_address();
// The release source compiled in, as given at build time (empty: this build checks for no updates).
std::string built_in_update_source();

// Where a check would look, given the compiled-in release source: CVL_UPDATE_URL when it names a
// loopback address (tests stand in for a configured source that way; any other override is
// ignored), else the compiled-in source. None when there is neither: nothing is ever asked.
// A compiled-in value that is not an https address gives a source with an empty base, which the
// check reports as a setup fault without contacting anything.
std::optional<update_check::UpdateSource> update_source_from(std::string_view built_in);
// update_source_from(built_in_update_source()).
std::optional<update_check::UpdateSource> update_source();

// notConfigured without a source, busy while a live session runs (nothing is requested in
// either case), else the check with a fresh client.
update_check::UpdateStatus check_for_updates_body(bool live_session_running,
                                                  const std::optional<update_check::UpdateSource>& source);

}  // namespace desktop
