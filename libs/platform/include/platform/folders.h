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
// $XDG_STATE_HOME when set to an absolute path, else $HOME/.local/state.
vq::Result<std::filesystem::path, std::string> state_home();

// Whether `folder` is a folder of this account's own that no other account can read or change
// (owned by it, no permissions for the group or others). Links to it are followed.
bool is_private_folder(const std::filesystem::path& folder);

// Why the folder for the application's lock and show channel cannot be used.
struct InstanceDirProblem {
  std::filesystem::path folder;  // the folder (or the part of its path) at fault
  // Another account owns it, or it is open to others and cannot be closed: someone else could
  // hold the lock or listen at the show socket there. Else it merely could not be made.
  bool not_users_alone = false;
  std::string text;  // what went wrong, for the logs
};

// The folder for the application's lock and show channel: "run-HOST" in `app`'s folder of the
// state home (the host's name keeps computers that share a home apart; the data home's folder of
// the same name holds the page's data, which Delete data and the purges remove whole). It is the
// same for every start of the user's on this computer, whatever the session says of its runtime
// folder (XDG_RUNTIME_DIR can be unset or differ between starts from a terminal, a launcher, sudo
// or ssh). Both folders are made private, and neither is used when it is not the user's alone.
vq::Result<std::filesystem::path, InstanceDirProblem> instance_dir(std::string_view app);

}  // namespace platform::folders
