// Known folders on XDG desktops.
#include "platform/folders.h"
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace platform::folders {

namespace fs = std::filesystem;

namespace {

// An environment value that XDG accepts: set, non-empty and absolute.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  // A relative value counts as unset, since it would resolve against whatever the current
  // directory is.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

vq::Result<fs::path, std::string> home() {
  if (auto h = absolute_env("HOME")) return *h;
  return vq::fail(std::string("HOME is not set"));
}

// The variable wins when absolute_env accepts it, otherwise the path is built on home(). With
// XDG_CONFIG_HOME unset and HOME=/h, roaming_app_data gives /h/.config.
vq::Result<fs::path, std::string> xdg_or_home(const char* var, const char* under_home) {
  if (auto p = absolute_env(var)) return *p;
  auto h = home();
  if (!h.ok()) return vq::fail(std::string(var) + " and HOME are not set");
  return h.value() / under_home;
}

}  // namespace

vq::Result<fs::path, std::string> roaming_app_data() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

vq::Result<fs::path, std::string> local_app_data() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

vq::Result<fs::path, std::string> profile_dir() { return home(); }

// Takes the first usable download entry of user-dirs.dirs; a missing file or no usable entry ends
// in Downloads under HOME. HOME must be usable even when the entry is absolute.
vq::Result<fs::path, std::string> downloads_dir() {
  auto h = home();
  if (!h.ok()) return h;
  auto config = roaming_app_data();
  if (config.ok()) {
    std::ifstream in(config.value() / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
      // Matches at the start of the line only, so commented-out or indented entries are passed
      // over.
      if (line.rfind(kKey, 0) != 0) continue;
      std::string value = line.substr(kKey.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("$HOME", 0) == 0) {
        // Drops the five characters of $HOME. The slashes in front must go too: joining h with a
        // path that starts with a slash would discard h.
        std::string rest = value.substr(5);
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        // "$HOME/" alone means the folder is switched off: downloads land in HOME.
        return rest.empty() ? h.value() : h.value() / rest;
      }
      if (!value.empty() && value.front() == '/') return fs::path(value);
    }
  }
  return h.value() / "Downloads";
}

vq::Result<fs::path, std::string> runtime_dir() {
  if (auto p = absolute_env("XDG_RUNTIME_DIR")) return *p;
  return vq::fail(std::string("XDG_RUNTIME_DIR is not set"));
}

bool is_private_folder(const fs::path& folder) {
  struct stat st {};
  // The mask 077 covers the group and other bits: mode 0700 passes, 0750 leaves 050 and fails. A
  // failed stat gives false.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

vq::Result<fs::path, std::string> state_home() { return xdg_or_home("XDG_STATE_HOME", ".local/state"); }

vq::Result<fs::path, InstanceDirProblem> instance_dir(std::string_view app) {
  auto base = state_home();
  if (!base.ok()) return vq::fail(InstanceDirProblem{{}, false, base.error()});
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::snprintf(host, sizeof host, "%s", "local");
  std::string name = "run-";
  for (const char* c = host; *c; ++c) name += (*c == '/' ? '_' : *c);
  const fs::path own = base.value() / std::string(app);
  const fs::path folder = own / name;
  // The application's folder first: whoever can change it can put another folder in place of
  // this one. A folder an earlier run left open to others is closed.
  for (const fs::path& f : {own, folder}) {
    if (auto made = files::create_private_folders(f); !made.ok()) {
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link is judged by its own owner. If lstat
      // fails, theirs is false.
      const bool theirs = ::lstat(f.c_str(), &st) == 0 && st.st_uid != ::geteuid();
      return vq::fail(InstanceDirProblem{f, theirs, made.error()});
    }
    // The result is not read here; the check below decides from the owner and mode on disk.
    files::make_folder_private(f);
    if (!is_private_folder(f)) {
      return vq::fail(InstanceDirProblem{f, true, f.string() + ": not a folder of this account's own"});
    }
  }
  return folder;
}

}  // namespace platform::folders
