// Known folders on XDG desktops.
#include "platform/folders.h"
#include "platform/files.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::folders {

namespace fs = std::filesystem;

namespace {

// An environment value that XDG accepts: set, non-empty and absolute.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

vq::Result<fs::path, std::string> home() {
  if (auto h = absolute_env("HOME")) return *h;
  return vq::fail(std::string("HOME is not set"));
}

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

vq::Result<fs::path, std::string> downloads_dir() {
  auto h = home();
  if (!h.ok()) return h;
  auto config = roaming_app_data();
  if (config.ok()) {
    std::ifstream in(config.value() / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
      if (line.rfind(kKey, 0) != 0) continue;
      std::string value = line.substr(kKey.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("$HOME", 0) == 0) {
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
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

namespace {

std::string account_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{}, *found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) return found->gr_name;
  return "gid " + std::to_string(gid);
}

// Another account belongs to the group: as a member, or as its own group.
bool group_holds_others(gid_t gid) {
  static std::mutex m;
  static std::map<gid_t, bool> known;
  std::lock_guard lock(m);
  if (auto it = known.find(gid); it != known.end()) return it->second;
  const uid_t me = ::geteuid();
  bool others = false;
  std::vector<char> buf(1 << 16);
  group gr{}, *found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) {
    for (char** member = found->gr_mem; member && *member; ++member) {
      std::vector<char> pbuf(16384);
      passwd pw{}, *p = nullptr;
      if (::getpwnam_r(*member, &pw, pbuf.data(), pbuf.size(), &p) != 0 || !p || p->pw_uid != me) others = true;
    }
  }
  if (!others) {
    ::setpwent();
    while (passwd* p = ::getpwent()) {
      if (p->pw_gid == gid && p->pw_uid != me) {
        others = true;
        break;
      }
    }
    ::endpwent();
  }
  known[gid] = others;
  return others;
}

}  // namespace

vq::Result<void, std::string> check_own_folders(const fs::path& folder) {
  const uid_t me = ::geteuid();
  std::optional<fs::path> home_dir;
  if (auto h = absolute_env("HOME")) home_dir = fs::weakly_canonical(*h);
  fs::path p = fs::weakly_canonical(folder.lexically_normal());
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return vq::fail(p.string() + " is not a folder");
      const bool sticky = (st.st_mode & S_ISVTX) != 0;
      if (st.st_uid != me) {
        // Above the user's own folders lie the system's: root's, changed by nobody else.
        if (st.st_uid == 0 && ((st.st_mode & 002) == 0 || sticky) && ((st.st_mode & 020) == 0 || sticky || !group_holds_others(st.st_gid)))
          return {};
        return vq::fail(p.string() + " belongs to another account (" + account_name(st.st_uid) + ")");
      }
      if ((st.st_mode & 002) != 0 && !sticky) return vq::fail(p.string() + " can be changed by every account on this computer");
      if ((st.st_mode & 020) != 0 && !sticky && group_holds_others(st.st_gid))
        return vq::fail(p.string() + " can be changed by the other accounts of the group " + group_name(st.st_gid));
      if (home_dir && p == *home_dir) return {};
    }
    if (!p.has_parent_path() || p.parent_path() == p) return {};
    p = p.parent_path();
  }
}

vq::Result<fs::path, std::string> state_home() { return xdg_or_home("XDG_STATE_HOME", ".local/state"); }

vq::Result<fs::path, InstanceDirProblem> instance_dir(std::string_view app) {
  auto base = state_home();
  if (!base.ok()) return vq::fail(InstanceDirProblem{{}, false, base.error()});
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
      const bool theirs = ::lstat(f.c_str(), &st) == 0 && st.st_uid != ::geteuid();
      return vq::fail(InstanceDirProblem{f, theirs, made.error()});
    }
    files::make_folder_private(f);
    if (!is_private_folder(f)) {
      return vq::fail(InstanceDirProblem{f, true, f.string() + ": not a folder of this account's own"});
    }
  }
  return folder;
}

}  // namespace platform::folders
