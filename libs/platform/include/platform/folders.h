// Known folders of the user, mapped onto the XDG base directories.
// roaming app data = config home, local app data = data home, profile = HOME.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace platform::folders
