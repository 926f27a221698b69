// Where settings.toml lives, and how it is loaded and saved.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/events.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/utf8.h"
#include "settings/settings.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "settings";

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool valid_utf8(std::string_view s) { return platform::utf8::valid(s); }

enum class ReadOutcome { Ok, Missing, Failed };

// Reads the whole file; `error` gets the cause on failure. Only a regular file of at most
// kMaxSettingsFileBytes is read, and opening never waits (a FIFO would block forever).
ReadOutcome read_whole(const fs::path& path, std::string& out, std::string& error) {
  auto r = platform::files::read_regular_file(path, kMaxSettingsFileBytes, "a settings file");
  if (!r.ok()) {
    const auto& e = r.error();
    if (e.kind == platform::files::ReadError::Kind::Missing) return ReadOutcome::Missing;
    if (e.os_error != 0) {
      error = os_error_text(e.os_error);
    } else {
      const std::string prefix = path.string() + ": ";
      error = e.text.rfind(prefix, 0) == 0 ? e.text.substr(prefix.size()) : e.text;
    }
    return ReadOutcome::Failed;
  }
  out = std::move(r).value();
  if (!valid_utf8(out)) {
    error = "stream did not contain valid UTF-8";
    return ReadOutcome::Failed;
  }
  return ReadOutcome::Ok;
}

// Saves of one process never overlap, so two commands cannot interleave their replacements
// (where the folder lock is not to be had). Taken after the folder lock, never before.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

bool same_file(int fd, const fs::path& p) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && a.st_nlink > 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The folders whose lock this thread holds, so that a save inside an edit does not wait for the
// lock its own edit holds.
struct HeldFolder {
  dev_t dev;
  ino_t ino;
};
thread_local std::vector<HeldFolder> t_held_folders;

bool held_by_this_thread(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return std::any_of(t_held_folders.begin(), t_held_folders.end(),
                     [&](const HeldFolder& h) { return h.dev == st.st_dev && h.ino == st.st_ino; });
}

// An advisory lock on a folder, across processes (and across threads: each lock is an open file
// of its own). A folder that does not exist is made first; one removed while this lock waited
// is made and locked again. Where the folder cannot be locked the work goes ahead unguarded.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) : folder_(folder.empty() ? fs::path(".") : folder) {
    for (int attempt = 0; attempt < 100; attempt++) {
      std::error_code ec;
      if (!fs::exists(folder_, ec)) {
        std::vector<fs::path> missing;
        for (fs::path p = folder_; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
          missing.push_back(p);
          if (p == p.parent_path()) break;
        }
        if (!platform::files::create_private_folders(folder_).ok()) {
          make_error_ = errno;
          return;
        }
        made_.insert(made_.end(), missing.begin(), missing.end());  // deepest first
      }
      fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) {
        if (errno == ENOENT) continue;
        return;
      }
      if (held_by_this_thread(fd_)) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      if (same_file(fd_, folder_)) {
        struct stat st;
        if (::fstat(fd_, &st) == 0) t_held_folders.push_back({st.st_dev, st.st_ino});
        return;
      }
      ::close(fd_);  // removed while we waited: lock the folder that stands there now
      fd_ = -1;
    }
  }
  ~FolderLock() {
    if (fd_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) == 0) {
      auto it = std::find_if(t_held_folders.rbegin(), t_held_folders.rend(),
                             [&](const HeldFolder& h) { return h.dev == st.st_dev && h.ino == st.st_ino; });
      if (it != t_held_folders.rend()) t_held_folders.erase(std::next(it).base());
    }
    ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // The folder could not be made: the error number.
  int make_error() const { return make_error_; }
  const fs::path& folder() const { return folder_; }
  // Removes the folders this lock made when they are still empty (still holding the lock).
  void remove_made_folders_if_empty() {
    for (const auto& p : made_) {
      std::error_code ec;
      if (!fs::remove(p, ec) || ec) break;  // not empty (or gone): its parents stay too
    }
    made_.clear();
  }

 private:
  fs::path folder_;
  int fd_ = -1;
  std::vector<fs::path> made_;
  int make_error_ = 0;
};

}  // namespace

vq::Result<fs::path, SettingsError> settings_path() {
  auto roaming = platform::folders::roaming_app_data();
  if (!roaming.ok()) return vq::fail(SettingsError::file(roaming.error()));
  return roaming.value() / "Corvalent" / "settings.toml";
}

vq::Result<fs::path, std::string> resolve_settings_path() {
  if (const char* v = std::getenv("CVL_SETTINGS")) return fs::path(v);
  auto p = settings_path();
  if (!p.ok()) return vq::fail(p.error().message());
  return p.value();
}

fs::path temporary_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("toml.tmp");
  return tmp;
}

fs::path sibling_of_settings(const fs::path& settings_file, std::string_view file_name) {
  fs::path p = settings_file;
  p.replace_filename(fs::path(std::string(file_name)));
  return p;
}

vq::Result<Settings, SettingsError> load_settings(const fs::path& path) {
  std::string text, error;
  switch (read_whole(path, text, error)) {
    case ReadOutcome::Missing: return default_settings();
    case ReadOutcome::Failed: return vq::fail(SettingsError::file(path.string() + ": " + error));
    case ReadOutcome::Ok: break;
  }
  auto decoded = decode_settings(text);
  if (!decoded.ok()) return vq::fail(SettingsError::parse(decoded.error()));
  if (auto v = validate_settings(decoded.value()); !v.ok()) return vq::fail(v.error());
  return std::move(decoded).value();
}

vq::Result<void, SettingsError> save_settings(const Settings& s, const fs::path& path) {
  if (auto v = validate_settings(s); !v.ok()) return v;

  // Saves of other processes to the same file use the same temporary name: one at a time. An
  // edit of this thread that holds the folder already is not waited for.
  const fs::path folder = path.parent_path();
  FolderLock other_saves(folder);
  if (int err = other_saves.make_error(); err != 0)
    return vq::fail(SettingsError::file(folder.string() + ": " + os_error_text(err)));
  std::lock_guard lock(save_mutex());

  // A file that exists but does not load holds the user's hand edits: it is never replaced
  // (a caller that fell back to defaults must not wipe it).
  {
    std::string text, error;
    ReadOutcome r = read_whole(path, text, error);
    std::string why;
    if (r == ReadOutcome::Failed) {
      why = SettingsError::file(path.string() + ": " + error).message();
    } else if (r == ReadOutcome::Ok) {
      auto decoded = decode_settings(text);
      if (!decoded.ok()) {
        why = SettingsError::parse(decoded.error()).message();
      } else if (auto v = validate_settings(decoded.value()); !v.ok()) {
        why = v.error().message();
      }
    }
    if (!why.empty()) {
      diag::warn(kTarget, "refused to replace a settings file that does not load", {{"path", path.string()}});
      // Only the first line: a parse error's source excerpt does not belong in this sentence.
      why = why.substr(0, why.find('\n'));
      return vq::fail(SettingsError::file(path.string() +
                                          ": the existing file does not load and was left unchanged; fix or remove "
                                          "it first (" + why + ")"));
    }
  }

  if (!folder.empty()) {
    if (!platform::files::create_private_folders(folder).ok()) {
      return vq::fail(SettingsError::file(folder.string() + ": " + os_error_text(errno)));
    }
  }
  auto text = encode_settings(s);
  if (!text.ok()) return vq::fail(SettingsError::parse(text.error()));
  // A settings file kept elsewhere through a link (as dotfile managers do) is replaced where it
  // really lives, so the link stays. The temporary file has the one name the purge of the
  // settings knows, so a save that is killed leaves nothing it would not remove.
  platform::files::WriteOptions options;
  options.follow_links = true;
  options.temporary_path = [](const fs::path& target) { return temporary_path_for(target); };
  auto written = platform::files::write_file_atomic(path, text.value(), options);
  if (!written.ok()) return vq::fail(SettingsError::file(written.error()));
  return {};
}

struct SettingsEditLock::Held {
  explicit Held(const fs::path& folder) : lock(folder) {}
  FolderLock lock;
};

SettingsEditLock::SettingsEditLock(const fs::path& settings_file)
    : held_(std::make_unique<Held>(settings_file.parent_path())) {}

SettingsEditLock::SettingsEditLock(SettingsEditLock&&) noexcept = default;
SettingsEditLock& SettingsEditLock::operator=(SettingsEditLock&&) noexcept = default;

SettingsEditLock::~SettingsEditLock() {
  // An edit that wrote nothing leaves no folder behind.
  if (held_) held_->lock.remove_made_folders_if_empty();
}

std::optional<SettingsEditLock> lock_settings_for_edit() {
  auto path = resolve_settings_path();
  if (!path.ok()) return std::nullopt;
  return std::optional<SettingsEditLock>(std::in_place, path.value());
}

vq::Result<Settings, SettingsError> update_settings(const fs::path& path, const SettingsEdit& edit) {
  SettingsEditLock held(path);
  // Read again under the lock: what another process saved meanwhile is kept.
  auto loaded = load_settings(path);
  if (!loaded.ok()) return vq::fail(loaded.error());
  Settings s = std::move(loaded).value();
  if (auto e = edit(s); !e.ok()) return vq::fail(e.error());
  if (auto saved = save_settings(s, path); !saved.ok()) return vq::fail(saved.error());
  return s;
}

}  // namespace settings
