#include "session_store/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/events.h"
#include "platform/files.h"
#include "session_store/files.h"

namespace session_store {

namespace {
constexpr const char* kTarget = "session_store::backups";

fs::path backups_dir(const fs::path& data_dir) { return data_dir / "backups"; }

void fsync_path(const fs::path& p, bool directory) {
  int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// The store's own copies: "auto-" or "pre-v{digits}-", 20 digits, ".db". Only these are ever
// pruned; anything else in the folder belongs to someone else.
bool is_own_backup_name(const std::string& name) {
  std::string rest;
  if (name.rfind("auto-", 0) == 0) {
    rest = name.substr(5);
  } else if (name.rfind("pre-v", 0) == 0) {
    size_t i = 5;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') i++;
    if (i == 5 || i >= name.size() || name[i] != '-') return false;
    rest = name.substr(i + 1);
  } else {
    return false;
  }
  if (rest.size() != 23 || rest.substr(20) != ".db") return false;
  return std::all_of(rest.begin(), rest.begin() + 20, [](char c) { return c >= '0' && c <= '9'; });
}

int64_t latest_known_version() {
  int64_t latest = 0;
  for (const auto& m : migrations()) latest = std::max(latest, m.version);
  return latest;
}
}  // namespace

std::string backup_file_name(const std::string& prefix, int64_t stamp_ms) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(stamp_ms));
  return prefix + digits + ".db";
}

vq::Result<fs::path, StoreError> backup_database(db::Connection& conn, const fs::path& data_dir,
                                                  const std::string& prefix) {
  const fs::path dir = backups_dir(data_dir);
  if (auto r = prepare_folder(data_dir, dir); !r) return vq::fail(r.error());
  const fs::path target = dir / backup_file_name(prefix, now_ms());
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
    return vq::fail(StoreError::database("output file already exists"));

  // The engine writes to a temporary name that is not listed as a backup; only a flushed,
  // checked copy is renamed into place.
  const fs::path tmp = fs::path(target.string() + ".tmp");
  if (!is_link(tmp)) fs::remove(tmp, ec);
  // The engine fills an empty file it finds there: made first, for the user alone.
  if (const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  {
    auto st = conn.prepare("VACUUM INTO ?1");
    if (!st) return vq::fail(database_error(st.error()));
    if (auto b = st->bind_all({tmp.string()}); !b) return vq::fail(database_error(b.error()));
    if (auto r = st->run(); !r) {
      if (!is_link(tmp)) fs::remove(tmp, ec);
      return vq::fail(database_error(r.error()));
    }
  }
  fsync_path(tmp, false);

  bool sound = false;
  {
    auto check = db::Connection::open(tmp);
    if (!check) {
      fs::remove(tmp, ec);
      return vq::fail(database_error(check.error()));
    }
    auto ok = quick_check(*check);
    check->close();
    if (!ok) {
      fs::remove(tmp, ec);
      return vq::fail(database_error(ok.error()));
    }
    sound = *ok;
  }
  if (!sound) {
    fs::remove(tmp, ec);
    return vq::fail(StoreError::verify("the backup copy did not pass the integrity check"));
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return vq::fail(StoreError::file(io_error_text(ec)));
  }
  fsync_path(dir, true);
  return target;
}

std::vector<fs::path> list_backups(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // What a linked folder holds is someone else's, whatever its names.
  if (is_link(backups_dir(data_dir))) return out;
  fs::directory_iterator it(backups_dir(data_dir), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_db_extension(it->path())) out.push_back(it->path());
  }
  sort_paths(out);
  return out;
}

std::optional<int64_t> newest_backup_stamp(const std::vector<fs::path>& list, int64_t now) {
  std::optional<int64_t> best;
  for (const auto& p : list) {
    auto s = backup_stamp(p);
    if (!s || *s > now) continue;  // a stamp in the future says nothing about the last copy
    if (!best || *s > *best) best = s;
  }
  return best;
}

vq::Result<std::optional<fs::path>, StoreError> auto_backup(Store& store, int64_t now) {
  if (now < 0) now = now_ms();
  auto n = db::query_int(store.conn, "SELECT COUNT(*) FROM sessions");
  if (!n) return vq::fail(database_error(n.error()));
  if (*n == 0) return std::optional<fs::path>();  // an empty store is never copied

  auto newest = newest_backup_stamp(list_backups(store.data_dir), now);
  if (newest && now - *newest < kBackupInterval) return std::optional<fs::path>();

  auto made = backup_database(store.conn, store.data_dir, "auto-");
  if (!made) return vq::fail(made.error());

  // Prune to the five names that sort last, whatever their prefix (so the pre-migration copies,
  // whose names sort after the automatic ones, outlive them). Links, files of other origin and
  // the copy just made are never deleted.
  const auto list = list_backups(store.data_dir);
  for (size_t i = 0; i + kBackupsKept < list.size(); i++) {
    const fs::path& p = list[i];
    if (p.filename() == made->filename()) continue;
    if (is_link(p) || !is_own_backup_name(p.filename().string())) continue;
    std::error_code ec;
    if (!fs::remove(p, ec) || ec)
      diag::warn(kTarget, "could not delete an old backup", {{"path", p.string()}, {"error", ec.message()}});
  }
  return std::optional<fs::path>(*made);
}

vq::Result<std::optional<std::string>, StoreError> restore_newest_backup(const fs::path& data_dir,
                                                                          const fs::path& db_path) {
  const fs::path dir = backups_dir(data_dir);
  std::error_code ec;
  if (is_link(dir) || !fs::is_directory(dir, ec)) return std::optional<std::string>();
  fs::directory_iterator it(dir, ec);
  if (ec) return vq::fail(StoreError::file(io_error_text(ec)));
  std::vector<fs::path> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (has_db_extension(p) && !is_link(p)) candidates.push_back(p);
  }
  // The name that sorts last is tried first: every "pre-v" copy before every "auto-" copy,
  // and the newest first within a prefix.
  sort_paths(candidates);
  std::reverse(candidates.begin(), candidates.end());
  const int64_t latest = latest_known_version();
  for (const auto& c : candidates) {
    bool usable = false;
    {
      auto conn = db::Connection::open(c);
      if (conn) {
        auto ok = quick_check(*conn);
        auto v = read_user_version(*conn);
        usable = ok && *ok && v && *v <= latest;
      }
    }
    if (!usable) {
      diag::info(kTarget, "backup passed over", {{"path", c.string()}});
      continue;
    }
    auto bytes = platform::files::read_file(c);
    if (!bytes) return vq::fail(StoreError::file(bytes.error()));
    if (auto w = write_file_atomic(db_path, *bytes); !w) return vq::fail(w.error());
    return std::optional<std::string>(c.string());
  }
  return std::optional<std::string>();
}

}  // namespace session_store
