// Known folders of the user, mapped onto the XDG base directories.
// roaming app data = config home, local app data = data home, profile = HOME.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::folders {

// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config.
vq::Result<std::filesystem::path, std::string> roaming_app_data();
// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share.
vq::Result<std::filesystem::path, std::string> local_app_data();
// $HOME.
vq::Result<std::filesystem::path, std::string> profile_dir();
// XDG_DOWNLOAD_DIR from user-dirs.dirs in the config home, else $HOME/Downloads.
vq::Result<std::filesystem::path, std::string> downloads_dir();
// $XDG_RUNTIME_DIR (absolute).
vq::Result<std::filesystem::path, std::string> runtime_dir();

// Whether `folder` is a folder of this account's own that no other account can read or change
// (owned by it, no permissions for the group or others). Links to it are followed.
bool is_private_folder(const std::filesystem::path& folder);

// The folder for the application's lock and show channel in this session: $XDG_RUNTIME_DIR when it
// is a private folder of the user's (is_private_folder); else (unset, another account's, open to
// others) a private folder of the application's own, made for the purpose: "run-HOST" in `app`'s
// folder of the data home (the host's name keeps computers that share a home apart).
vq::Result<std::filesystem::path, std::string> instance_dir(std::string_view app);

}  // namespace platform::folders
