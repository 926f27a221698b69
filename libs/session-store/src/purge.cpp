#include "session_store/purge.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/install_list.h"
#include "session_store/files.h"
#include "session_store/lock.h"
#include "settings/keystore.h"

namespace session_store::purge {

namespace {

constexpr int kMaxDepth = 40;

enum class Kind { Missing, Link, Folder, File, Other };

// The entry's own kind, read without following a link.
Kind kind_of(const fs::path& p, int* err = nullptr) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (err) *err = errno;
    return Kind::Missing;
  }
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;
}

std::string os_error(int err) { return io_error_text(std::error_code(err, std::generic_category())); }
std::string shown(const fs::path& p) { return lossy_text(p.string()); }

// The entry names of an open folder, sorted so reports are stable; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names_at(int dir_fd, int* err) {
  const int fd = ::dup(dir_fd);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    *err = errno;
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The sorted entry names of a folder; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& folder, int* err = nullptr) {
  int ignored = 0;
  if (!err) err = &ignored;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  auto names = list_names_at(fd, err);
  ::close(fd);
  return names;
}

// Deletes a file; when that fails, makes it writable and tries once more.
int remove_file_forced(const fs::path& p) {
  if (::unlink(p.c_str()) == 0) return 0;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return errno;
  if (::chmod(p.c_str(), st.st_mode | S_IWUSR) != 0) return errno;
  return ::unlink(p.c_str()) == 0 ? 0 : errno;
}

void remove_dir_if_empty(const fs::path& folder, PurgeReport& report) {
  auto names = list_names(folder);
  if (!names || !names->empty()) return;
  if (::rmdir(folder.c_str()) == 0) report.deleted.push_back(shown(folder) + " (empty folder)");
}

void delete_recognised(const fs::path& p, bool dry_run, PurgeReport& report) {
  if (dry_run) {
    report.deleted.push_back(shown(p));
    return;
  }
  if (int err = remove_file_forced(p); err == 0) report.deleted.push_back(shown(p));
  else report.errors.push_back(shown(p) + ": " + os_error(err));
}

// Removes a folder with everything in it, however deep. Each level is reached through the open
// folder above it, so no path handed to the system grows with the depth (a deep tree's full
// path can pass the system's limit) and a link met on the way is removed, never followed. Only
// the deepest few levels stay open: a folder above them is opened again through ".." of the one
// below when the walk comes back to it (and must be the same folder), so any depth fits under
// the limit of open files. The report says it in one line with what was inside, the first few
// links and problems by name and the rest by number, so its length does not grow with the
// tree's size or depth.
void remove_tree(const fs::path& folder, bool dry_run, PurgeReport& report) {
  constexpr std::size_t kOpenLevels = 16;
  constexpr std::size_t kNamed = 20;  // links and problems named each; the rest are counted
  struct Level {
    int fd;  // -1 while closed to keep the open files bounded
    dev_t dev;
    ino_t ino;
    std::string name;  // below the level above ("" for the top)
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  std::uint64_t files = 0, folders = 0, links = 0, problems = 0, links_named = 0;
  // The full path of an entry of the deepest level, or of the folder `up` levels above it (built
  // only for the few lines that name one).
  auto path_of = [&](const std::string& name, std::size_t up = 0) {
    fs::path p = folder;
    for (std::size_t i = 1; i + up < levels.size(); ++i) p /= levels[i].name;
    return name.empty() ? p : p / name;
  };
  auto problem = [&](const fs::path& path, const std::string& why) {
    if (++problems <= kNamed) report.errors.push_back(shown(path) + ": " + why);
  };
  auto enter = [&](int fd, std::string name) {
    struct stat st {};
    ::fstat(fd, &st);
    int err = 0;
    auto names = list_names_at(fd, &err);
    levels.push_back({fd, st.st_dev, st.st_ino, std::move(name), {}});
    if (!names) problem(path_of(""), os_error(err));
    levels.back().names = names.value_or(std::vector<std::string>{});
    if (levels.size() > kOpenLevels) {
      Level& far = levels[levels.size() - 1 - kOpenLevels];
      if (far.fd >= 0) ::close(far.fd);
      far.fd = -1;
    }
  };
  // The folder above the deepest level, opened again through its ".." when it was closed; false
  // (with the walk given up) when what is there now is not the folder that was left.
  auto reopen_parent = [&]() -> bool {
    Level& child = levels.back();
    Level& parent = levels[levels.size() - 2];
    if (parent.fd >= 0) return true;
    const int fd = ::openat(child.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
      if (fd >= 0) ::close(fd);
      problem(path_of("", 1), "it was moved while it was being deleted; the rest was left");
      return false;
    }
    parent.fd = fd;
    return true;
  };
  auto close_all = [&] {
    for (auto& l : levels) {
      if (l.fd >= 0) ::close(l.fd);
    }
    levels.clear();
  };
  auto summary = [&] {
    if (problems > kNamed) {
      report.errors.push_back(shown(folder) + ": " + std::to_string(problems - kNamed) +
                              " more entries inside could not be deleted");
    }
    if (links > links_named) {
      report.deleted.push_back(shown(folder) + ": " + std::to_string(links - links_named) +
                               " more links inside (links only; their targets are not touched)");
    }
    std::vector<std::string> parts;
    auto count = [&](std::uint64_t n, const char* one) {
      if (n) parts.push_back(std::to_string(n) + " " + one + (n == 1 ? "" : "s"));
    };
    count(files, "file");
    count(folders, "folder");
    count(links, "link");
    std::string inside;
    for (std::size_t i = 0; i < parts.size(); ++i) inside += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return inside.empty() ? std::string() : " with " + inside;
  };

  const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    report.errors.push_back(shown(folder) + ": " + os_error(errno));
    return;
  }
  enter(top, "");
  bool whole = true;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      if (levels.size() > 1 && !reopen_parent()) {
        close_all();
        whole = false;
        break;
      }
      const std::string name = levels.back().name;
      ::close(levels.back().fd);
      levels.pop_back();
      if (levels.empty()) break;  // the top itself goes by its path, below
      if (!dry_run && ::unlinkat(levels.back().fd, name.c_str(), AT_REMOVEDIR) != 0) {
        problem(path_of(name), os_error(errno));
      } else {
        ++folders;
      }
      continue;
    }
    const std::string name = level.names[level.next++];
    struct stat st;
    if (::fstatat(level.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      problem(path_of(name), os_error(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int fd = ::openat(level.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) problem(path_of(name), os_error(errno));
      else enter(fd, name);
      continue;
    }
    const bool link = S_ISLNK(st.st_mode);
    int rc = dry_run ? 0 : ::unlinkat(level.fd, name.c_str(), 0);
    // A file that refuses to go is made writable and tried once more, as remove_file_forced does.
    if (rc != 0 && !link && ::fchmodat(level.fd, name.c_str(), st.st_mode | S_IWUSR, 0) == 0) {
      rc = ::unlinkat(level.fd, name.c_str(), 0);
    }
    if (rc != 0) {
      problem(path_of(name), os_error(errno));
    } else if (link) {
      // Links are named (the first few): what they pointed to stays where it is.
      if (++links <= kNamed) {
        ++links_named;
        report.deleted.push_back(shown(path_of(name)) + " (link only; its target is not touched)");
      }
    } else {
      ++files;
    }
  }
  const std::string inside = summary();
  if (whole && !dry_run && ::rmdir(folder.c_str()) != 0) {
    report.errors.push_back(shown(folder) + ": " + os_error(errno));
    if (!inside.empty()) report.deleted.push_back(shown(folder) + ": what was inside," + inside);
    return;
  }
  if (!whole) {
    if (!inside.empty()) report.deleted.push_back(shown(folder) + ": what was inside," + inside);
    return;
  }
  report.deleted.push_back(shown(folder) + " (folder" + inside + ")");
}

PurgeReport start(const char* action, bool dry_run) {
  PurgeReport r;
  r.action = action;
  r.dry_run = dry_run;
  return r;
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

nlohmann::ordered_json to_json(const PurgeReport& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["action"] = r.action;
  o["dry_run"] = r.dry_run;
  o["deleted"] = r.deleted;
  o["kept"] = r.kept;
  o["errors"] = r.errors;
  return o;
}

}  // namespace

std::string report_json(const PurgeReport& r) { return to_json(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string reports_json(const std::vector<PurgeReport>& reports) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& r : reports) a.push_back(to_json(r));
  return a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A name the store gives its files: exact, or a beginning and an end. Another kind of leftover
// is one more line in a table below.
struct OwnName {
  const char* begins;
  const char* ends = nullptr;  // null: the name is exactly `begins`
};

constexpr OwnName kDataFolderNames[] = {
    {"velquin.db"}, {"velquin.db-wal"}, {"velquin.db-shm"}, {"velquin.db.lock"}, {"velquin.db.corrupt-", ""},
    // The copy an exit kept when the name held no usable file.
    {"velquin.db.kept-", ""},
};

constexpr OwnName kBackupNames[] = {
    {"auto-", ".db"}, {"pre-v", ".db"}, {"manual-", ".db"}, {"before-", ".db"},
    // A copy the store was still checking when it stopped.
    {"auto-", ".db.tmp"}, {"pre-v", ".db.tmp"}, {"manual-", ".db.tmp"}, {"before-", ".db.tmp"},
};

constexpr OwnName kLegacyBackupNames[] = {{"legacy-localstorage-", ".json"}};

// The settings folder's files: the settings, their temporary sibling, the live diagnostics and the
// provider tests' results (addresses, models and the last test's sample text).
constexpr const char* kSettingsFolderNames[] = {"settings.toml", "settings.toml.tmp", "live-diagnostics.jsonl",
                                                "provider-tests.json"};

// The files an open store holds: while it is open they stay where they are.
constexpr const char* kLiveDatabaseNames[] = {"velquin.db", "velquin.db-wal", "velquin.db-shm", "velquin.db.lock"};

template <size_t N>
bool matches(const OwnName (&names)[N], const std::string& n) {
  for (const auto& o : names) {
    if (!o.ends ? n == o.begins : starts_with(n, o.begins) && ends_with(n, o.ends)) return true;
  }
  return false;
}

bool is_live_database_file(const std::string& n) {
  return std::find(std::begin(kLiveDatabaseNames), std::end(kLiveDatabaseNames), n) != std::end(kLiveDatabaseNames);
}

}  // namespace

bool is_data_file_name(const std::string& n) { return matches(kDataFolderNames, n); }
bool is_backup_file_name(const std::string& n) { return matches(kBackupNames, n); }
bool is_legacy_backup_file_name(const std::string& n) { return matches(kLegacyBackupNames, n); }

PurgeReport purge_settings(const fs::path& roaming_root, bool dry_run) {
  PurgeReport report = start("settings", dry_run);
  const fs::path folder = roaming_root / "Corvalent";
  const Kind k = kind_of(folder);
  if (k == Kind::Missing) {
    report.kept.push_back(shown(folder) + " (not present)");
    return report;
  }
  if (k != Kind::Folder) {
    report.kept.push_back(shown(folder) + " (a link or not a folder; left untouched)");
    return report;
  }
  for (const auto& name : list_names(folder).value_or(std::vector<std::string>{})) {
    const fs::path entry = folder / name;
    const bool known = std::find(std::begin(kSettingsFolderNames), std::end(kSettingsFolderNames), name) !=
                       std::end(kSettingsFolderNames);
    if (known && kind_of(entry) == Kind::File) delete_recognised(entry, dry_run, report);
    else report.kept.push_back(shown(entry) + " (not a Velquin settings file)");
  }
  if (!dry_run) remove_dir_if_empty(folder, report);
  return report;
}

PurgeReport purge_sessions_in(const fs::path& data_dir, bool dry_run) {
  PurgeReport report = start("sessions", dry_run);
  const Kind k = kind_of(data_dir);
  if (k == Kind::Missing) {
    report.kept.push_back(shown(data_dir) + " (not present)");
    return report;
  }
  if (k != Kind::Folder) {
    report.kept.push_back(shown(data_dir) + " (a link or not a folder; left untouched)");
    return report;
  }
  struct Area {
    fs::path folder;
    bool (*own)(const std::string&);
    bool remove_when_empty;
  };
  const Area areas[] = {{data_dir, is_data_file_name, false},
                        {data_dir / "backups", is_backup_file_name, true},
                        {data_dir / "migration-backups", is_legacy_backup_file_name, true}};
  // A store open in another process (a running Velquin) would go on writing into deleted files
  // and lose every later save: its database stays, and so does one whose state cannot be told.
  // Held, the lock also keeps a store from opening while the files go. A purge that has to leave
  // the database deletes nothing else either: the backups are what the user would fall back on.
  RemovalLock guard = RemovalLock::take(data_dir, dry_run);
  const bool keep_live = guard.state() != RemovalLock::State::free;
  const std::string live_reason =
      guard.state() == RemovalLock::State::in_use
          ? "the file is in use by a running Velquin; close Velquin and try again"
      : guard.state() == RemovalLock::State::in_use_by_another_program
          ? "the file is in use by another program that has the session database open (not Velquin); close that "
            "program and try again"
          : "it was left in place because Velquin could not check whether a running Velquin has it open (" +
                lossy_text(guard.why()) + "); close Velquin and try again";
  bool lock_file = false;
  for (const auto& a : areas) {
    const Kind fk = kind_of(a.folder);
    if (fk == Kind::Missing) continue;
    if (fk != Kind::Folder) {
      report.kept.push_back(shown(a.folder) + " (a link or not a folder; left untouched)");
      continue;
    }
    const bool data_folder = &a == &areas[0];
    for (const auto& name : list_names(a.folder).value_or(std::vector<std::string>{})) {
      const fs::path entry = a.folder / name;
      const Kind ek = kind_of(entry);
      if (ek == Kind::Missing || ek == Kind::Folder) continue;
      if (ek != Kind::File || !a.own(name)) {
        report.kept.push_back(shown(entry) + " (not a Velquin data file)");
      } else if (data_folder && keep_live && is_live_database_file(name)) {
        if (name != kLockName) report.errors.push_back(shown(entry) + ": " + live_reason);
        else if (guard.state() == RemovalLock::State::in_use)
          // A running store holds it (and makes it again when it is gone): it stays with the store.
          report.kept.push_back(shown(entry) + " (held by a running Velquin that has the session database open; "
                                               "left in place: close Velquin and try again)");
        else if (!guard.made_lock_file())
          report.kept.push_back(shown(entry) + " (left in place with the session database, which stays)");
      } else if (data_folder && name == kLockName) {
        lock_file = !guard.made_lock_file();  // last, so no store opens while the rest goes
      } else if (keep_live) {
        report.kept.push_back(shown(entry) + " (left in place with the session database, which stays: nothing is "
                                             "deleted while it is in use)");
      } else {
        delete_recognised(entry, dry_run, report);
      }
    }
    if (a.remove_when_empty && !dry_run) remove_dir_if_empty(a.folder, report);
  }
  if (guard.made_lock_file()) (void)guard.remove_lock_file();  // only this removal's own
  if (lock_file) {
    const fs::path entry = data_dir / kLockName;
    if (dry_run) {
      report.deleted.push_back(shown(entry));
    } else {
      // Deleted while held when this removal holds it; one it could not open goes as any file.
      int err = guard.remove_lock_file();
      if (err == ENOENT) err = remove_file_forced(entry);
      if (err == 0) report.deleted.push_back(shown(entry));
      else report.errors.push_back(shown(entry) + ": " + os_error(err));
    }
  }
  if (!dry_run) {
    remove_dir_if_empty(data_dir, report);
    if (data_dir.has_parent_path() && data_dir.parent_path() != data_dir) remove_dir_if_empty(data_dir.parent_path(), report);
  }
  return report;
}

PurgeReport purge_sessions(const fs::path& local_root, bool dry_run) {
  return purge_sessions_in(local_root / "Corvalent" / "data", dry_run);
}

PurgeReport purge_page_data(const fs::path& local_root, bool dry_run) {
  PurgeReport report = start("page-data", dry_run);
  const fs::path folder = local_root / kPageDataFolder;
  const Kind k = kind_of(folder);
  if (k == Kind::Missing) return report;
  if (k != Kind::Folder) report.kept.push_back(shown(folder) + " (a link or not a folder; left untouched)");
  else remove_tree(folder, dry_run, report);
  return report;
}

PurgeReport purge_app_data(const PurgeRoots& roots, bool dry_run) {
  PurgeReport settings = purge_settings(roots.roaming, dry_run);
  PurgeReport sessions = purge_sessions(roots.local, dry_run);
  PurgeReport page = purge_page_data(roots.local, dry_run);
  PurgeReport out = start("app-data", dry_run);
  for (auto* r : {&settings, &sessions, &page}) {
    out.deleted.insert(out.deleted.end(), r->deleted.begin(), r->deleted.end());
    out.kept.insert(out.kept.end(), r->kept.begin(), r->kept.end());
    out.errors.insert(out.errors.end(), r->errors.begin(), r->errors.end());
  }
  return out;
}

namespace {

// What the installs and downloads record, in the words they write it: the list of the files one
// placed in its folder, and the mark of a folder it unpacks into.
constexpr const char* kInstallList = platform::install_list::kFileName;
using platform::install_list::kStagingMark;
using platform::install_list::kStagingMarkText;
using platform::install_list::kStagingPrefix;
constexpr std::string_view kKeptSuffix = ".user-copy";
constexpr std::size_t kMaxListBytes = 64u << 20;
// The files of the user's named one by one in a report; the rest are counted.
constexpr std::size_t kKeptNamed = 100;

using platform::files::Fd;
using platform::files::kFolderFlags;

// The folder `rel` below the open folder `root`, one name at a time, never through a link.
Fd open_below(int root, const fs::path& rel) {
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (const auto& part : rel) {
    if (!at) return at;
    at = Fd(::openat(at.get(), part.c_str(), kFolderFlags));
  }
  return at;
}

using PlacedFile = platform::install_list::Entry;

// The list in the open folder (both of its forms: "SIZE SHA256 PATH" lines under its header, or
// one path a line); none when there is no list (a link or folder at its name is none either).
std::optional<std::vector<PlacedFile>> read_install_list(int folder) {
  Fd f(::openat(folder, kInstallList, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char block[65536];
  while (text.size() < kMaxListBytes) {
    const ssize_t got = ::read(f.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(block, static_cast<std::size_t>(got));
  }
  return platform::install_list::parse(text);
}

// The SHA-256 of the plain file `name` in `dir` as lowercase hex; "" when it cannot be read.
std::string sha256_of(int dir, const std::string& name) {
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return "";
  }
  std::string block(1 << 20, '\0');
  bool ok = true;
  while (true) {
    const ssize_t got = ::read(f.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(got));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Whether `name` in `dir` is still the file the list says was placed: a plain file of the
// recorded size and (with `digests`) SHA-256. A list without records vouches for any plain file.
bool as_placed(int dir, const std::string& name, const PlacedFile& placed, const struct stat& st, bool digests) {
  if (!S_ISREG(st.st_mode)) return false;
  if (!placed.size) return true;
  if (static_cast<std::uint64_t>(st.st_size) != *placed.size) return false;
  return !digests || sha256_of(dir, name) == placed.sha256;
}

enum class Staging { Own, InUse, NotOwn };

// Whether the folder `name` in `root` is a staging folder of Velquin's: a folder (not a link)
// holding the mark, a plain file of this user's in Velquin's words. One an install still runs in
// holds its mark locked; while free, the lock taken here (in `hold`) keeps a new install out.
Staging staging_state(int root, const std::string& name, Fd& hold) {
  Fd folder(::openat(root, name.c_str(), kFolderFlags));
  if (!folder) return Staging::NotOwn;
  Fd mark(::openat(folder.get(), kStagingMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!mark || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Staging::NotOwn;
  char text[256];
  const ssize_t got = ::read(mark.get(), text, sizeof text);
  if (got < 0 || std::string_view(text, static_cast<std::size_t>(got)) != kStagingMarkText) return Staging::NotOwn;
  if (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) return Staging::InUse;
  hold = std::move(mark);
  return Staging::Own;
}

bool is_kept_copy(const std::string& name) {
  const std::size_t at = name.rfind(kKeptSuffix);
  if (at == std::string::npos || at == 0) return false;
  const std::string rest = name.substr(at + kKeptSuffix.size());
  // "NAME.user-copy", or "NAME.user-copy-2" when that name was taken too.
  return rest.empty() || (rest.size() > 1 && rest[0] == '-' &&
                          std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// Names what stays below `folder` (entries not in `handled`), one line each up to kKeptNamed
// in all; `more` counts the rest. Links are named, never followed.
void name_what_stays(int fd, const fs::path& folder, const std::set<std::string>& handled, int depth, PurgeReport& report,
                     std::size_t& named, std::uint64_t& more) {
  if (depth > kMaxDepth) return;
  int err = 0;
  for (const auto& name : list_names_at(fd, &err).value_or(std::vector<std::string>{})) {
    const fs::path entry = folder / name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (Fd sub{::openat(fd, name.c_str(), kFolderFlags)}) name_what_stays(sub.get(), entry, handled, depth + 1, report, named, more);
      continue;
    }
    if (handled.count(entry.string())) continue;
    if (named >= kKeptNamed) {
      ++more;
      continue;
    }
    ++named;
    if (S_ISLNK(st.st_mode)) report.kept.push_back(shown(entry) + " (a link, not in Velquin's install records; left in place with what it points to)");
    else if (is_kept_copy(name)) report.kept.push_back(shown(entry) + " (your own file, which an install set aside under this name; left in place)");
    else report.kept.push_back(shown(entry) + " (not in Velquin's install or download records; left in place)");
  }
}

// A file a list names that is still as Velquin placed it: it goes.
struct Removal {
  fs::path rel;  // below the folder that holds the list
  fs::path full;
};

// A folder with Velquin's list of what it placed there.
struct ListedFolder {
  fs::path folder;
  Fd fd;
  std::vector<Removal> removals;
  std::vector<const char*> lists;  // the list and its temporary sibling, as plain files
};

// A runtime folder ("llama" or "whisper"); no descriptor when it could not be opened.
struct RuntimeFolder {
  fs::path top;
  Fd fd;
  std::vector<ListedFolder> listed;
};

// A staging folder of Velquin's, whose mark stays locked (in `hold`) until it is gone.
struct StagingFolder {
  fs::path path;
  Fd hold;
};

// What the runtimes purge found before anything goes: the report's lines of what stays and its
// problems so far, every file and folder that goes (`report.going`), and where each is.
struct RuntimesPlan {
  PurgeReport report;
  bool act = false;  // the runtimes folder is a folder of its own to delete in
  fs::path base, runtimes;
  std::vector<StagingFolder> staging;
  std::vector<RuntimeFolder> folders;
  std::vector<fs::path> lists;  // Velquin's lists, which go with the files
};

// In `top` ("llama" or "whisper"), the files that the lists in its folders `listed` say Velquin
// placed, as it placed them (with `digests`: same size and SHA-256), and those lists; everything
// else stays and is named.
RuntimeFolder plan_runtime_folder(const fs::path& top, std::initializer_list<const char*> listed, bool digests,
                                  RuntimesPlan& plan) {
  PurgeReport& report = plan.report;
  RuntimeFolder out{top, Fd(::open(top.c_str(), kFolderFlags)), {}};
  if (!out.fd) {
    report.errors.push_back(shown(top) + ": " + os_error(errno));
    return out;
  }
  std::set<std::string> handled;
  for (const char* sub : listed) {
    const fs::path folder = top / sub;
    Fd fd(::openat(out.fd.get(), sub, kFolderFlags));
    if (!fd) continue;  // missing, or a link: named below
    const auto placed = read_install_list(fd.get());
    if (!placed) continue;
    ListedFolder lf{folder, std::move(fd), {}, {}};
    for (const auto& p : *placed) {
      const fs::path rel(p.path);
      const std::string leaf = rel.filename().string();
      Fd dir = open_below(lf.fd.get(), rel.parent_path());
      struct stat st {};
      if (!dir || ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const fs::path full = folder / rel;
      if (!handled.insert(full.string()).second) continue;
      if (!as_placed(dir.get(), leaf, p, st, digests)) {
        report.kept.push_back(shown(full) + " (changed after Velquin placed it, so it is yours now; left in place)");
        continue;
      }
      lf.removals.push_back({rel, full});
      report.going.push_back(full);
      report.going_bytes += static_cast<std::uint64_t>(st.st_size);
    }
    for (const char* own : {kInstallList, ".velquin-installed.tmp"}) {
      struct stat st {};
      if (::fstatat(lf.fd.get(), own, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      handled.insert((folder / own).string());
      lf.lists.push_back(own);
      plan.lists.push_back(folder / own);
    }
    out.listed.push_back(std::move(lf));
  }
  std::size_t named = 0;
  std::uint64_t more = 0;
  name_what_stays(out.fd.get(), top, handled, 0, report, named, more);
  if (more) report.kept.push_back(shown(top) + ": " + std::to_string(more) + " more files not in Velquin's records; left in place");
  return out;
}

RuntimesPlan plan_runtimes(const PurgeRoots& roots, bool dry_run, bool digests) {
  RuntimesPlan plan;
  plan.report = start("runtimes", dry_run);
  PurgeReport& report = plan.report;
  plan.base = roots.local / "Corvalent";
  plan.runtimes = plan.base / "runtimes";
  for (auto [folder, label] : {std::pair{plan.base, "data folder"}, {plan.runtimes, "runtimes folder"}}) {
    const Kind k = kind_of(folder);
    if (k == Kind::Missing) {
      report.kept.push_back(shown(folder) + " (not present)");
      return plan;
    }
    if (k != Kind::Folder) {
      report.kept.push_back(shown(folder) + " (the " + label + " is a link or not a folder; left untouched)");
      return plan;
    }
  }
  plan.act = true;
  Fd runtimes_fd(::open(plan.runtimes.c_str(), kFolderFlags));
  for (const auto& name : list_names(plan.runtimes).value_or(std::vector<std::string>{})) {
    const fs::path entry = plan.runtimes / name;
    int err = 0;
    const Kind k = kind_of(entry, &err);
    if (k == Kind::Missing) {
      report.errors.push_back(shown(entry) + ": " + os_error(err));
    } else if (name.starts_with(kStagingPrefix)) {
      // What an install killed half-way left behind: Velquin's only with its mark.
      Fd hold;
      const Staging s = runtimes_fd ? staging_state(runtimes_fd.get(), name, hold) : Staging::NotOwn;
      if (s == Staging::Own) {
        report.going.push_back(entry);
        report.going_bytes += folder_size(entry);
        plan.staging.push_back({entry, std::move(hold)});
      } else if (s == Staging::InUse) {
        report.kept.push_back(shown(entry) + " (an install is running in it; left in place)");
      } else {
        report.kept.push_back(shown(entry) + " (not marked as a folder of Velquin's installs; left untouched)");
      }
    } else if (name != "whisper" && name != "llama") {
      report.kept.push_back(shown(entry) + " (not a Velquin runtime folder)");
    } else if (k == Kind::Folder) {
      // The installs record what they place in "bin"; the speech model downloads in "download".
      if (name == "llama") plan.folders.push_back(plan_runtime_folder(entry, {"bin"}, digests, plan));
      else plan.folders.push_back(plan_runtime_folder(entry, {"bin", "download"}, digests, plan));
    } else {
      report.kept.push_back(shown(entry) + " (a link or not a folder; it may be an external install, left untouched)");
    }
  }
  return plan;
}

// Deletes what the plan found going (a dry run only says so) and names it in the report.
PurgeReport carry_out(RuntimesPlan& plan, bool dry_run) {
  PurgeReport& report = plan.report;
  if (!plan.act) return std::move(report);
  for (auto& staging : plan.staging) remove_tree(staging.path, dry_run, report);
  for (auto& rf : plan.folders) {
    if (!rf.fd) continue;
    for (auto& lf : rf.listed) {
      std::uint64_t files = 0;
      std::vector<fs::path> emptied;
      for (const auto& r : lf.removals) {
        if (!dry_run) {
          Fd dir = open_below(lf.fd.get(), r.rel.parent_path());
          if (!dir || ::unlinkat(dir.get(), r.rel.filename().c_str(), 0) != 0) {
            report.errors.push_back(shown(r.full) + ": " + os_error(dir ? errno : ENOENT));
            continue;
          }
        }
        ++files;
        emptied.push_back(r.rel.parent_path());
      }
      for (const char* own : lf.lists) {
        if (!dry_run && ::unlinkat(lf.fd.get(), own, 0) != 0) report.errors.push_back(shown(lf.folder / own) + ": " + os_error(errno));
      }
      if (files > 0) {
        const std::string count = files == 1 ? "the 1 file" : "the " + std::to_string(files) + " files";
        report.deleted.push_back(shown(lf.folder) + " (" + count + " Velquin placed there, as it placed them, and its list of them)");
      } else if (!lf.lists.empty()) {
        // Only the list went: every file on it was changed (it is the user's now) or is gone.
        report.deleted.push_back(shown(lf.folder / kInstallList) +
                                 " (Velquin's list of the files it placed there; none of them was still as Velquin "
                                 "placed it, so they stay)");
      }
      // Folders that only those files filled go with them.
      if (!dry_run) {
        for (const auto& rel : emptied) {
          for (fs::path d = rel; !d.empty(); d = d.parent_path()) {
            Fd above = open_below(lf.fd.get(), d.parent_path());
            if (!above || ::unlinkat(above.get(), d.filename().c_str(), AT_REMOVEDIR) != 0) break;
          }
        }
      }
    }
    if (!dry_run) {
      for (const char* sub : {"bin", "download", "models"}) remove_dir_if_empty(rf.top / sub, report);
      remove_dir_if_empty(rf.top, report);
    }
  }
  if (!dry_run) {
    remove_dir_if_empty(plan.runtimes, report);
    remove_dir_if_empty(plan.base, report);
  }
  return std::move(report);
}

// Counts every file below the open folder `fd` for the inventory: Velquin's (those going, those
// inside a staging folder that goes, and its lists) and every other one, named up to kKeptNamed.
void count_files(int fd, const fs::path& folder, const fs::path& runtimes, const std::set<std::string>& going,
                 const std::set<std::string>& lists, bool inside_going, int depth, RuntimesInventory& out) {
  if (depth > kMaxDepth) return;
  int err = 0;
  for (const auto& name : list_names_at(fd, &err).value_or(std::vector<std::string>{})) {
    const fs::path entry = folder / name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool velquins = inside_going || going.count(entry.string()) > 0;
    if (S_ISDIR(st.st_mode)) {
      if (Fd sub{::openat(fd, name.c_str(), kFolderFlags)}) {
        count_files(sub.get(), entry, runtimes, going, lists, velquins, depth + 1, out);
      }
      continue;
    }
    if (velquins) {
      ++out.files;
      continue;
    }
    if (lists.count(entry.string())) continue;
    const std::uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    ++out.other_files;
    out.other_bytes += bytes;
    if (out.others.size() < kKeptNamed) out.others.push_back({entry.lexically_relative(runtimes), bytes, S_ISLNK(st.st_mode)});
  }
}

}  // namespace

PurgeReport purge_runtimes(const PurgeRoots& roots, bool dry_run,
                           const std::function<void(const std::vector<fs::path>&)>& before_removal) {
  RuntimesPlan plan = plan_runtimes(roots, dry_run, true);
  // Told by the files' identity, hashed once: a file changed since it was placed stays, and so does
  // whatever runs it.
  if (before_removal && !dry_run && !plan.report.going.empty()) before_removal(plan.report.going);
  return carry_out(plan, dry_run);
}

RuntimesInventory runtimes_inventory(const fs::path& local_root) {
  // Sizes only: hashing every model file would keep the dialog waiting.
  RuntimesPlan plan = plan_runtimes({{}, local_root}, true, false);
  RuntimesInventory out;
  out.bytes = plan.report.going_bytes;
  out.going = plan.report.going;
  for (const auto& p : out.going) {
    const std::string first = p.lexically_relative(plan.runtimes).begin()->string();
    const std::string folder = first.starts_with(kStagingPrefix) ? "unfinished installs" : first;
    if (std::find(out.folders.begin(), out.folders.end(), folder) == out.folders.end()) out.folders.push_back(folder);
  }
  if (plan.act) {
    std::set<std::string> going, lists;
    for (const auto& p : out.going) going.insert(p.string());
    for (const auto& p : plan.lists) lists.insert(p.string());
    if (Fd fd{::open(plan.runtimes.c_str(), kFolderFlags)}) {
      count_files(fd.get(), plan.runtimes, plan.runtimes, going, lists, false, 0, out);
    }
  }
  return out;
}

PurgeReport purge_credentials(const std::string& service, bool dry_run) {
  PurgeReport report = start("credentials", dry_run);
  auto listed = settings::keystore::list_key_ids(service);
  if (!listed) {
    report.errors.push_back(listed.error().message());
    return report;
  }
  if (dry_run) {
    for (const auto& k : *listed) report.deleted.push_back(k.target);
    return report;
  }
  auto removed = settings::keystore::delete_key_target(service);
  if (!removed) {
    report.errors.push_back(removed.error().message());
    return report;
  }
  report.deleted = removed->deleted;
  for (const auto& [target, message] : removed->failures) report.errors.push_back(target + ": " + message);
  return report;
}

PurgeReport purge_settings_file(const fs::path& path, bool dry_run) {
  PurgeReport report = start("settings", dry_run);
  if (path.filename() != "settings.toml") {
    report.kept.push_back(shown(path) + " (not a settings.toml)");
    return report;
  }
  for (const char* name : kSettingsFolderNames) {
    fs::path p = path;
    p.replace_filename(name);
    const Kind k = kind_of(p);
    if (k == Kind::Missing) continue;
    if (k == Kind::Folder || k == Kind::Link) report.kept.push_back(shown(p) + " (a link or not a file; left untouched)");
    else delete_recognised(p, dry_run, report);
  }
  return report;
}

bool runtimes_present(const fs::path& local_root) { return !runtimes_inventory(local_root).folders.empty(); }

std::uint64_t folder_size(const fs::path& folder, int depth) {
  if (depth > kMaxDepth) return 0;
  std::uint64_t total = 0;
  for (const auto& name : list_names(folder).value_or(std::vector<std::string>{})) {
    const fs::path entry = folder / name;
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) total += folder_size(entry, depth + 1);
    else if (S_ISREG(st.st_mode)) total += std::uint64_t(st.st_size);
  }
  return total;
}

}  // namespace session_store::purge
