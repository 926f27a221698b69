// The command side of the update check: the site's address, the installed version and the
// blocking body that runs the check.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "update_check/update_check.h"

namespace desktop {

// The installed version of this build.
std::string installed_version();
// The product site (https, no trailing slash), a build setting.
std::string site_address();
// The public source repository page, a build setting.
std::string project_page_address();

// Where the check looks: the build's site, or CVL_UPDATE_URL when it names a loopback address
// (tests); any other override is ignored.
update_check::UpdateSource update_source();

// busy while a live session runs (nothing is requested), else the check with a fresh client.
update_check::UpdateStatus check_for_updates_body(bool live_session_running);

}  // namespace desktop
