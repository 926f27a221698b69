// Putting an unpacked build into the folder it is installed in, file by file, and the private
// staging folders an install unpacks into. Nothing here ever follows a link: every folder below
// the install folder is opened one name at a time without following one, and every file is
// moved, replaced or removed through the folder that holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/install_list.h"
#include "platform/result.h"
#include "provider_setup/install/job.h"

namespace provider_setup::install::placing {

// The list of the files an install placed in its folder: ".velquin-installed".
inline constexpr const char* kManifest = platform::install_list::kFileName;
// A file of the user's at a name an install places is kept beside it under this suffix.
inline constexpr const char* kKeptSuffix = ".user-copy";

// One placed file as the list records it: the relative path, and what the file was when it was
// placed. Lists written before the size and digest were recorded give neither.
using Placed = platform::install_list::Entry;

// The list's text, and what a list's text says (both forms; lines that make no sense are left
// out, and so is any path that could leave the folder).
std::string manifest_text(const std::vector<Placed>& files);
std::vector<Placed> parse_manifest(const std::string& text);

// Places the files below `staged` into `target`. Only the files the previous install placed,
// as they were placed (same size and SHA-256), are replaced or removed; a listed file that was
// changed since is the user's, and so is every file the list does not name: one at a name this
// install places is kept beside it as NAME.user-copy, the others stay where they are. What is
// replaced goes to `backup`, and a failure puts everything back. Links are never followed: a
// link where a folder of the install was is the user's and stays as it is. On success returns
// what was kept of the user's, one phrase each ("llama-server was kept as
// llama-server.user-copy").
vq::Result<std::vector<std::string>, std::string> place_files(const std::filesystem::path& staged,
                                                              const std::filesystem::path& target,
                                                              const std::filesystem::path& backup);

// Adds `file` (a name in `folder`, with its size and SHA-256) to the folder's list of what
// Velquin placed there, replacing an earlier line for that name: what a download put in place.
// Lists and writers of one folder never overlap.
vq::Result<void, std::string> record_placed(const std::filesystem::path& folder, const Placed& file);

// A private folder of an install, named ".staging-..." in `root`, marked as Velquin's by a file
// inside it that stays locked while it is in use. It goes with everything in it when this goes.
class Staging {
 public:
  Staging() = default;
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Makes the folder; first removes the staging folders of Velquin's own that a killed install
  // left in `root` (marked, and not locked by an install still running). A folder of that name
  // without the mark belongs to someone else and is never touched.
  InstallResult<void> make(const std::filesystem::path& root);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

using platform::install_list::kStagingMark;

// Ten random letters and digits, for names that must not collide.
std::string random_name_suffix();

}  // namespace provider_setup::install::placing
