// Saving a text file into the Downloads folder and opening allowed links for the page.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/opener.h"
#include "platform/result.h"

namespace desktop {

// Each of < > : " / \ | ? * and every control character becomes "_".
std::string sanitize_file_name(std::string_view name);
// The name the file gets before the " (n)" search: sanitised, trimmed, outer dots removed,
// at most 150 characters and 200 bytes (cut between characters: a file name holds 255 bytes),
// "velquin" when empty, ".txt" appended unless present.
std::string text_file_name(std::string_view requested);

// CVL_DOWNLOAD_DIR when set and not empty (unchanged), else the user's Downloads folder; none without either.
std::optional<std::filesystem::path> downloads_folder();

// Writes the text under a name that no entry has; returns the full path.
vq::Result<std::string, std::string> save_text_file_body(std::string_view file_name, std::string_view contents);

struct LinkPolicy {
  std::string site;          // the product site, no trailing slash
  std::string project_page;  // the public source repository page
  std::function<bool(const std::string&)> is_license_link;
  std::string update_site;   // the release source (https, no trailing slash): its download pages; empty: none
};

// The site's own pages, the release source's download pages, the runtimes' licence pages and the
// project page.
bool is_allowed_link(const LinkPolicy& policy, std::string_view url);

// Refuses with "that address is not allowed"; otherwise hands the address to the opener.
vq::Result<void, std::string> open_external_body(const LinkPolicy& policy, platform::Opener& opener,
                                                 const std::string& url);

}  // namespace desktop
