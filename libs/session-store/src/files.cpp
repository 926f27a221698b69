/*
 * File helpers of the store: the clock, link checks, folder preparation, atomic writes, and the
 * rules for backup names. The order given by sort_paths and the number read by backup_stamp decide
 * which backups are pruned, tried first or counted as recent. Links are refused before a folder is
 * prepared or a file written.
 */
#include "session_store/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/files.h"
#include "platform/utf8.h"

namespace session_store {

int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 counts as 0, so stamps made from it are not negative.
  return ms < 0 ? 0 : int64_t(ms);
}

bool is_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string lossy_text(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t len = platform::utf8::decode(s, i, cp);
    // Each byte that does not decode becomes one U+FFFD and reading goes on at the next byte: "a",
    // 0xFF, "b" turns from 3 bytes into 5.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

namespace {
// Components without empty trailing parts, so "D/backups/" equals "D/backups".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}
}  // namespace

vq::Result<void, StoreError> prepare_folder(const fs::path& root, const fs::path& folder) {
  const std::string shown = folder.string();
  if (is_link(folder)) return vq::fail(StoreError::other(shown + " is a link; refusing to use it"));
  auto rc = components(root), fc = components(folder);
  // Whole components are compared, not characters, so /d/ab is not taken to be inside /d/a. The
  // root itself passes.
  if (fc.size() < rc.size() || !std::equal(rc.begin(), rc.end(), fc.begin()))
    return vq::fail(StoreError::other(shown + " is outside the data folder"));
  std::error_code ec;
  if (auto made = platform::files::create_private_folders(folder); !made.ok()) return vq::fail(StoreError::file(made.error()));
  // Looked at again now that the folder exists; is_directory follows links and would accept one to
  // a folder.
  if (is_link(folder)) return vq::fail(StoreError::other(shown + " is not an ordinary folder"));
  if (!fs::is_directory(folder, ec)) return vq::fail(StoreError::other(shown + " is not an ordinary folder"));
  return {};
}

vq::Result<void, StoreError> write_file_atomic(const fs::path& target, std::string_view bytes) {
  if (is_link(target)) return vq::fail(StoreError::other(target.string() + " is a link; refusing to write it"));
  auto r = platform::files::write_file_atomic(target, bytes);
  if (!r) return vq::fail(StoreError::file(r.error()));
  return {};
}

void sort_paths(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    // Compares component by component: "a/b" sorts before "a-b", though as plain strings "-" comes
    // before "/".
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
      const std::string& x = ai->native();
      const std::string& y = bi->native();
      int c = x.compare(y);  // char_traits<char> compares bytes as unsigned
      if (c != 0) return c < 0;
    }
    return ai == a.end() && bi != b.end();
  });
}

namespace {
// Extension rule: text after the last "."; none when there is no "." or the only one leads.
std::optional<std::string> extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  // ".db" alone has no extension, and a name ending in ".db.tmp" has "tmp", which keeps unfinished
  // copies out of the backup lists.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}
}  // namespace

bool has_db_extension(const fs::path& p) {
  auto ext = extension_of(p.filename().string());
  return ext && *ext == "db";
}

// Reads the number after the last "-" of the name without its extension, or the whole of it when
// there is no "-": "auto-00000000000000001500.db" gives 1500. One leading "+" is allowed.
std::optional<int64_t> backup_stamp(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string stem = name;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  auto dash = stem.rfind('-');
  std::string digits = dash == std::string::npos ? stem : stem.substr(dash + 1);
  size_t i = 0;
  if (!digits.empty() && digits[0] == '+') i = 1;
  if (i >= digits.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < digits.size(); i++) {
    char c = digits[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before multiplying, so v cannot overflow: at 922337203685477580 a further 7 still
    // fits, while an 8 gives no stamp.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace session_store
