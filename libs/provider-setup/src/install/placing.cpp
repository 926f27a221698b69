#include "platform/files.h"
#include "placing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>

#include "sha256.h"

namespace provider_setup::install::placing {

namespace fs = std::filesystem;

namespace {

using platform::files::Fd;
using platform::files::kFolderFlags;
using platform::install_list::kStagingMarkText;
using platform::install_list::kStagingPrefix;
constexpr std::size_t kMaxListBytes = 64u << 20;

std::string os_error() { return std::strerror(errno); }

// The folder `rel` below the open folder `root` (a new handle on `root` itself for an empty
// path), opened one name at a time and never through a link. With `made`, missing folders are
// made and their paths recorded there. An invalid handle (errno set) when a name on the way is
// a link, a file or missing.
Fd open_below(int root, const fs::path& rel, std::vector<fs::path>* made = nullptr) {
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  fs::path so_far;
  for (const auto& part : rel) {
    if (!at) return at;
    so_far /= part;
    int fd = ::openat(at.get(), part.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && made) {
      if (::mkdirat(at.get(), part.c_str(), 0700) != 0) return Fd();
      made->push_back(so_far);
      fd = ::openat(at.get(), part.c_str(), kFolderFlags);
    }
    at = Fd(fd);
  }
  return at;
}

struct Record {
  std::uint64_t size = 0;
  std::string sha256;
};

// Size and SHA-256 of the plain file `name` in `dir`; none for anything else (a link included)
// or a file that cannot be read.
std::optional<Record> record_of(int dir, const std::string& name) {
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Sha256 digest;
  std::string block(1 << 20, '\0');
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got = ::read(f.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    total += static_cast<std::uint64_t>(got);
  }
  return Record{total, digest.hex()};
}

// Whether `name` in `dir` is still the file the list says was placed there: a plain file of the
// recorded size and SHA-256. A list without records (written before they were kept) vouches
// for any plain file.
bool as_placed(int dir, const std::string& name, const Placed& placed) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!placed.size) return true;
  if (static_cast<std::uint64_t>(st.st_size) != *placed.size) return false;
  const auto now = record_of(dir, name);
  return now && now->size == *placed.size && now->sha256 == placed.sha256;
}

bool is_safe_relative(const std::string& rel) { return platform::install_list::safe_path(rel); }

// Every file below the private folder `folder` (folders only walked), relative to it, sorted.
void list_files(const fs::path& folder, const fs::path& rel, std::vector<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder / rel, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path child = rel / it->path().filename();
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) {
      list_files(folder, child, out);
    } else {
      out.push_back(child.string());
    }
  }
}

// The list in the open install folder, or nothing (also when a link or folder stands there).
std::vector<Placed> read_list(int folder) {
  Fd f(::openat(folder, kManifest, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  char block[65536];
  while (text.size() < kMaxListBytes) {
    const ssize_t got = ::read(f.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(block, static_cast<std::size_t>(got));
  }
  return parse_manifest(text);
}

// Replaces the list in the open install folder in one step. Its temporary sibling is made
// afresh: whatever stood at that name (a link included) is removed, never written through.
bool write_list(int folder, const std::string& text) {
  const std::string tmp = std::string(kManifest) + ".tmp";
  ::unlinkat(folder, tmp.c_str(), 0);
  Fd f(::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(f.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ::unlinkat(folder, tmp.c_str(), 0);
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(f.get()) != 0 || ::renameat(folder, tmp.c_str(), folder, kManifest) != 0) {
    ::unlinkat(folder, tmp.c_str(), 0);
    return false;
  }
  return true;
}

std::string random_suffix() {
  std::random_device rd;
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s.push_back(digits[rd() % 36]);
  return s;
}

// Making a staging folder and sweeping away the ones a killed install left never overlap here.
std::mutex& staging_mutex() {
  static std::mutex m;
  return m;
}

// Whether the folder `name` in `root` is a staging folder of Velquin's that no install holds:
// a folder (not a link) of this user's holding the mark, which is not locked.
bool stale_staging(int root, const std::string& name) {
  Fd folder(::openat(root, name.c_str(), kFolderFlags));
  if (!folder) return false;
  Fd mark(::openat(folder.get(), kStagingMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!mark || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  char text[256];
  const ssize_t got = ::read(mark.get(), text, sizeof text);
  if (got < 0 || std::string_view(text, static_cast<std::size_t>(got)) != kStagingMarkText) return false;
  return ::flock(mark.get(), LOCK_EX | LOCK_NB) == 0;
}

void remove_stale_staging_locked(const fs::path& root) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::vector<std::string> stale;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kStagingPrefix) && stale_staging(dir.get(), name)) stale.push_back(name);
  }
  for (const auto& name : stale) fs::remove_all(root / name, ec);
}

}  // namespace

std::string manifest_text(const std::vector<Placed>& files) {
  std::string text(platform::install_list::kHeader);
  text += '\n';
  for (const auto& f : files) {
    text += std::to_string(f.size.value_or(0)) + ' ' + (f.sha256.empty() ? "-" : f.sha256) + ' ' + platform::install_list::escaped(f.path) + '\n';
  }
  return text;
}

std::vector<Placed> parse_manifest(const std::string& text) { return platform::install_list::parse(text); }

vq::Result<std::vector<std::string>, std::string> place_files(const fs::path& staged, const fs::path& target,
                                                              const fs::path& backup) {
  const std::string folder_name = target.filename().string();
  const auto quoted = [](const std::string& rel) { return "\"" + rel + "\""; };
  // The folders above the install's own are the user's to choose (one may well be a link to
  // another disk); from the install's folder down nothing is followed.
  std::error_code ec;
  platform::files::create_private_folders(target.parent_path(), ec);
  Fd parent(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return vq::fail("Velquin could not open " + target.parent_path().string() + ": " + os_error());
  bool made_target = false;
  Fd tfd(::openat(parent.get(), folder_name.c_str(), kFolderFlags));
  if (!tfd && errno == ENOENT) {
    if (::mkdirat(parent.get(), folder_name.c_str(), 0700) != 0) {
      return vq::fail("Velquin could not make its folder " + folder_name + ": " + os_error());
    }
    made_target = true;
    tfd = Fd(::openat(parent.get(), folder_name.c_str(), kFolderFlags));
  }
  if (!tfd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return vq::fail("The folder " + folder_name + " that Velquin installs into is a link or a file; move it away and try again.");
    }
    return vq::fail("Velquin could not open its folder " + folder_name + ": " + os_error());
  }
  platform::files::create_private_folders(backup, ec);
  Fd sfd(::open(staged.c_str(), kFolderFlags)), bfd(::open(backup.c_str(), kFolderFlags));
  if (!sfd || !bfd) return vq::fail("Velquin could not open its staging folder: " + os_error());

  std::vector<std::string> fresh;
  list_files(staged, {}, fresh);
  std::sort(fresh.begin(), fresh.end());
  const std::vector<Placed> previous = read_list(tfd.get());
  std::map<std::string, const Placed*> listed;
  for (const auto& p : previous) listed[p.path] = &p;

  enum Root { kStaged, kTarget, kBackup };
  const auto root_fd = [&](Root r) { return r == kStaged ? sfd.get() : r == kTarget ? tfd.get() : bfd.get(); };
  struct Move {
    Root from;
    fs::path from_rel;
    Root to;
    fs::path to_rel;
  };
  std::vector<Move> moves;       // done, in order
  std::vector<fs::path> made;    // folders made in the install folder, in order
  std::vector<fs::path> scratch; // folders made in the backup (they go with the staging folder)
  std::vector<std::string> kept; // what of the user's was kept, and how
  auto undo = [&] {
    const int saved = errno;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      Fd now = open_below(root_fd(it->to), it->to_rel.parent_path());
      Fd was = open_below(root_fd(it->from), it->from_rel.parent_path());
      if (now && was) ::renameat(now.get(), it->to_rel.filename().c_str(), was.get(), it->from_rel.filename().c_str());
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if (Fd above = open_below(tfd.get(), it->parent_path())) ::unlinkat(above.get(), it->filename().c_str(), AT_REMOVEDIR);
    }
    if (made_target) ::unlinkat(parent.get(), folder_name.c_str(), AT_REMOVEDIR);
    errno = saved;
  };
  auto fail = [&](const std::string& text) -> vq::Result<std::vector<std::string>, std::string> {
    undo();
    return vq::fail(text);
  };
  // Moves one entry, never onto something that stands there already; the folders it goes into
  // are made where missing (recorded for the undo in the install folder).
  auto move = [&](Root from, const fs::path& from_rel, Root to, const fs::path& to_rel) -> bool {
    Fd src = open_below(root_fd(from), from_rel.parent_path());
    if (!src) return false;
    Fd dst = open_below(root_fd(to), to_rel.parent_path(), to == kTarget ? &made : &scratch);
    if (!dst) return false;
    if (::renameat2(src.get(), from_rel.filename().c_str(), dst.get(), to_rel.filename().c_str(), RENAME_NOREPLACE) != 0) {
      return false;
    }
    moves.push_back({from, from_rel, to, to_rel});
    return true;
  };

  // The previous install's files that this one does not bring go, as long as they are what it
  // placed; one reached only through a link, or changed since, is the user's and stays.
  for (const auto& p : previous) {
    if (std::binary_search(fresh.begin(), fresh.end(), p.path)) continue;
    const fs::path rel(p.path);
    Fd dir = open_below(tfd.get(), rel.parent_path());
    struct stat st {};
    if (!dir || ::fstatat(dir.get(), rel.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!as_placed(dir.get(), rel.filename().string(), p)) {
      kept.push_back(p.path + " (changed after Velquin placed it) was left where it is");
      continue;
    }
    if (!move(kTarget, rel, kBackup, rel)) return fail("Velquin could not replace " + quoted(p.path) + ": " + os_error());
  }
  std::vector<Placed> records;
  for (const auto& rel_text : fresh) {
    const fs::path rel(rel_text);
    const std::string leaf = rel.filename().string();
    std::vector<fs::path> made_here;
    Fd dir = open_below(tfd.get(), rel.parent_path(), &made_here);
    made.insert(made.end(), made_here.begin(), made_here.end());
    if (!dir) {
      return fail("The install needs the folder of " + quoted(rel_text) + " in " + folder_name +
                  ", and a file or link of that name is in the way; move it away and try again. Nothing was changed.");
    }
    struct stat st {};
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        return fail("The install would replace the folder " + quoted(rel_text) + " in " + folder_name +
                    " with a file; move that folder away and try again. Nothing was changed.");
      }
      const auto it = listed.find(rel_text);
      if (it != listed.end() && as_placed(dir.get(), leaf, *it->second)) {
        if (!move(kTarget, rel, kBackup, rel)) return fail("Velquin could not replace " + quoted(rel_text) + ": " + os_error());
      } else {
        // The user's own file at a name the install places: kept beside it, never lost.
        std::string aside = leaf + kKeptSuffix;
        for (int n = 2; ::fstatat(dir.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
          aside = leaf + kKeptSuffix + "-" + std::to_string(n);
        }
        if (!move(kTarget, rel, kTarget, rel.parent_path() / aside)) {
          return fail("Velquin could not keep your " + quoted(rel_text) + ": " + os_error());
        }
        kept.push_back(rel_text + " was kept as " + (rel.parent_path() / aside).string());
      }
    }
    Fd from = open_below(sfd.get(), rel.parent_path());
    const auto record = from ? record_of(from.get(), leaf) : std::nullopt;
    if (!record) return fail("Velquin could not read the unpacked " + quoted(rel_text) + ": " + os_error());
    if (!move(kStaged, rel, kTarget, rel)) return fail("Velquin could not place " + quoted(rel_text) + ": " + os_error());
    records.push_back({rel_text, record->size, record->sha256});
  }
  if (!write_list(tfd.get(), manifest_text(records))) {
    return fail("Velquin could not write the list of installed files in " + folder_name + ": " + os_error());
  }
  // Folders that only the previous install's files filled, now empty, go too (a link there is
  // not a folder and stays).
  for (const auto& p : previous) {
    for (fs::path dir = fs::path(p.path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      Fd above = open_below(tfd.get(), dir.parent_path());
      if (!above || ::unlinkat(above.get(), dir.filename().c_str(), AT_REMOVEDIR) != 0) break;
    }
  }
  return kept;
}

vq::Result<void, std::string> record_placed(const fs::path& folder, const Placed& file) {
  if (!is_safe_relative(file.path)) return vq::fail("Velquin cannot list " + file.path + " as its own");
  Fd dir(::open(folder.c_str(), kFolderFlags));
  // Held on the folder while the list is read and written: two downloads that end together
  // would otherwise each write a list without the other's file.
  if (!dir || ::flock(dir.get(), LOCK_EX) != 0) return vq::fail(folder.string() + ": " + os_error());
  std::vector<Placed> files = read_list(dir.get());
  std::erase_if(files, [&](const Placed& p) { return p.path == file.path; });
  files.push_back(file);
  std::sort(files.begin(), files.end(), [](const Placed& a, const Placed& b) { return a.path < b.path; });
  if (!write_list(dir.get(), manifest_text(files))) return vq::fail(folder.string() + ": " + os_error());
  return {};
}

Staging::~Staging() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

InstallResult<void> Staging::make(const fs::path& root) {
  std::error_code ec;
  platform::files::create_private_folders(root, ec);
  if (ec) return vq::fail(InstallError::failed(root.string() + ": " + ec.message()));
  std::lock_guard lock(staging_mutex());
  remove_stale_staging_locked(root);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path p = root / (std::string(kStagingPrefix) + random_suffix());
    if (::mkdir(p.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return vq::fail(InstallError::failed(p.string() + ": " + os_error()));
    }
    path_ = p;
    // The mark says whose folder this is; held locked, it says that the folder is in use.
    lock_fd_ = ::open((p / kStagingMark).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0 ||
        ::write(lock_fd_, kStagingMarkText.data(), kStagingMarkText.size()) != static_cast<ssize_t>(kStagingMarkText.size())) {
      return vq::fail(InstallError::failed(p.string() + ": " + os_error()));
    }
    return {};
  }
  return vq::fail(InstallError::failed("could not create a staging folder in " + root.string()));
}

std::string random_name_suffix() { return random_suffix(); }

}  // namespace provider_setup::install::placing
