// What a permissive umask would open to other accounts: the umask for a scope, and the entries
// of a tree (links aside) whose mode gives the group or others anything.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// "path 0755" for each folder or file under `top` (and `top` itself) open to the group or others.
inline std::vector<std::string> open_to_others(const std::filesystem::path& top) {
  std::vector<std::string> out;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.push_back(p.string() + " " + mode);
  };
  check(top);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    check(it->path());
  }
  return out;
}

}  // namespace test_support
