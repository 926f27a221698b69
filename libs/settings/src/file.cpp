// Where settings.toml lives, and how it is loaded and saved.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// Saves of one process never overlap, so two commands cannot interleave their replacements.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// An advisory lock on a folder, held for one save; released when the process ends. Where the
// folder cannot be locked the save goes ahead unguarded.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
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

  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return vq::fail(SettingsError::file(folder.string() + ": " + os_error_text(ec.value())));
  }
  auto text = encode_settings(s);
  if (!text.ok()) return vq::fail(SettingsError::parse(text.error()));
  // A settings file kept elsewhere through a link (as dotfile managers do) is replaced where it
  // really lives, so the link stays. The temporary file has the one name the purge of the
  // settings knows, so a save that is killed leaves nothing it would not remove.
  platform::files::WriteOptions options;
  options.follow_links = true;
  options.temporary_path = [](const fs::path& target) { return temporary_path_for(target); };
  // Saves of other processes to the same file use the same temporary name: one at a time.
  FolderLock other_processes(folder.empty() ? fs::path(".") : folder);
  auto written = platform::files::write_file_atomic(path, text.value(), options);
  if (!written.ok()) return vq::fail(SettingsError::file(written.error()));
  return {};
}

}  // namespace settings
