#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"

namespace platform::process {

namespace fs = std::filesystem;

namespace {

fs::path home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h).lexically_normal();
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir).lexically_normal();
  return {};
}

// Whether another account could change what `st` is (or what a folder holds).
bool open_to_others(const struct stat& st, bool folder) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return true;
  // A link's own permissions mean nothing (it is changed through its folder, checked too).
  if (S_ISLNK(st.st_mode)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  // In a sticky folder only an entry's owner may rename or remove it.
  return !(folder && (st.st_mode & S_ISVTX));
}

std::string refusal(const fs::path& program, const fs::path& where, bool folder) {
  return "Velquin will not run " + program.string() + ": " + (folder ? "the folder " : "") + where.string() +
         " can be changed by other accounts on this computer. Make it writable by you alone, or move the program.";
}

// The folders that hold `p`, from its own up to the home (when `p` lies in it) or the root.
std::optional<std::string> check_folders(const fs::path& program, const fs::path& p, const fs::path& home) {
  fs::path folder = p.parent_path();
  while (!folder.empty()) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
    if (open_to_others(st, true)) return refusal(program, folder, true);
    if (folder == home || folder == folder.root_path()) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> program_open_to_others(const fs::path& program) {
  std::error_code ec;
  fs::path p = program.is_absolute() ? program : fs::absolute(program, ec);
  if (ec) return std::nullopt;
  p = p.lexically_normal();
  const fs::path home = home_folder();
  // Each link on the way and the file it finally names; a loop ends the walk (exec refuses it).
  for (int hops = 0; hops < 40; ++hops) {
    // The folders as written (a link among them can be changed by whoever can change its
    // folder), and as the system follows them: their real places.
    if (auto why = check_folders(program, p, home)) return why;
    fs::path parent = fs::canonical(p.parent_path(), ec);
    if (ec) return std::nullopt;
    p = parent / p.filename();
    if (auto why = check_folders(program, p, home)) return why;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      if (open_to_others(st, false)) return refusal(program, p, false);
      return std::nullopt;
    }
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    p = (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
  }
  return std::nullopt;
}

}  // namespace platform::process
