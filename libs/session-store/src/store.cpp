#include "session_store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "platform/events.h"
#include "platform/files.h"
#include "session_store/backups.h"
#include "session_store/files.h"
#include "session_store/sessions.h"

namespace session_store {

namespace {
constexpr const char* kTarget = "session_store::store";

constexpr const char* kSchema1 = R"SQL(
CREATE TABLE meta (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY NOT NULL,
  ord INTEGER NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  language TEXT NOT NULL,
  model TEXT NOT NULL,
  auto_generate INTEGER NOT NULL,
  save_transcript INTEGER NOT NULL,
  answer_prefs TEXT NOT NULL,
  instructions TEXT NOT NULL,
  started_at INTEGER,
  ended_at INTEGER,
  meeting_app TEXT,
  meeting_id INTEGER,
  has_timeline INTEGER NOT NULL DEFAULT 0,
  -- reserved for the resume/document library (unused in schema 1)
  company TEXT,
  job_url TEXT,
  job_description TEXT,
  resume_id TEXT,
  document_mode TEXT,
  extra TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL
);
CREATE INDEX sessions_by_ord ON sessions(ord);
CREATE TABLE entries (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  text TEXT,
  question TEXT,
  answer TEXT,
  source TEXT,
  reported INTEGER,
  extra TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (session_id, id)
);
CREATE INDEX entries_by_session ON entries(session_id, seq);
-- reserved for the resume/document library (unused in schema 1)
CREATE TABLE documents (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  file_name TEXT,
  mime_type TEXT,
  size_bytes INTEGER,
  created_at INTEGER NOT NULL,
  text TEXT,
  parse_status TEXT,
  custom_prompt TEXT,
  stored_file TEXT,
  extra TEXT NOT NULL DEFAULT '{}'
);
-- reserved for the resume/document library (unused in schema 1)
CREATE TABLE session_documents (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  PRIMARY KEY (session_id, document_id)
);
)SQL";

vq::Result<void, StoreError> refuse_link(const fs::path& p) {
  if (is_link(p)) return vq::fail(StoreError::other(p.string() + " is a link; refusing to use it"));
  return {};
}

// Files "{prefix}{ms}" in the data folder that are plain files, oldest first.
std::vector<fs::path> stamped_files(const fs::path& dir, const std::string& prefix) {
  std::vector<std::pair<int64_t, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;  // side files ("-wal", "-shm") and foreign names
    if (is_link(it->path()) || !fs::is_regular_file(it->path(), ec)) continue;
    if (auto stamp = backup_stamp(fs::path("x-" + digits))) found.push_back({*stamp, it->path()});
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Damaged files set aside earlier: "velquin.db.corrupt-{ms}" in the data folder.
std::optional<fs::path> newest_set_aside(const fs::path& dir) {
  auto all = stamped_files(dir, std::string(kDatabaseName) + ".corrupt-");
  if (all.empty()) return std::nullopt;
  return all.back();
}

// What stands at the database's name when it is no file, in words; empty for a file or nothing.
std::string what_is_at(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISLNK(st.st_mode)) return "a link";
  return "";
}

// The engine's text alone does not say which file, nor why the system refused it.
StoreError unopenable(const fs::path& db_path, const db::SqlError& e) {
  std::string why;
  if (::access(db_path.c_str(), R_OK | W_OK) != 0) why = ": " + io_error_text(std::error_code(errno, std::generic_category()));
  StoreError out = StoreError::database(e.message + " (" + db_path.string() + why + ")");
  out.code = e.code;
  return out;
}

Store::FileId file_id(const fs::path& db_path, const char* suffix) {
  struct stat st;
  if (::lstat((db_path.string() + suffix).c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}
}  // namespace

StoreError database_error(const db::SqlError& e) {
  StoreError out = StoreError::database(e.message);
  out.code = e.code;
  return out;
}

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> table = {
      {1, "create the session, transcript and document tables",
       [](db::Connection& c) { return c.exec(kSchema1); }},
  };
  return table;
}

namespace {

// The connection as the engine opens it (read-write, the file created when missing), with the
// busy time-out and nothing else: nothing on the file has changed yet.
db::SqlResult<db::Connection> open_plain(const fs::path& path) {
  auto conn = db::Connection::open(path);
  if (!conn) return conn;
  sqlite3_busy_timeout(conn->handle(), 5000);
  return conn;
}

// The store's settings on an open connection: the write-ahead log and the pragmas.
db::SqlResult<void> configure(db::Connection& conn) {
  if (auto mode = db::query_text(conn, "PRAGMA journal_mode=WAL"); !mode) return vq::fail(mode.error());
  if (auto r = db::set_pragma(conn, "synchronous", std::string("FULL")); !r) return vq::fail(r.error());
  if (auto r = db::set_pragma(conn, "foreign_keys", true); !r) return vq::fail(r.error());
  if (auto r = db::set_pragma(conn, "secure_delete", true); !r) return vq::fail(r.error());
  // The log goes into the file only where the store empties it (after each command, once the
  // file is checked to be still its own), never in the middle of a change.
  sqlite3_wal_autocheckpoint(conn.handle(), 0);
  return {};
}

}  // namespace

db::SqlResult<db::Connection> open_connection(const fs::path& path) {
  auto conn = open_plain(path);
  if (!conn) return conn;
  if (auto r = configure(*conn); !r) return vq::fail(r.error());
  return conn;
}

db::SqlResult<bool> quick_check(db::Connection& conn) {
  auto t = db::query_text(conn, "PRAGMA quick_check");
  if (!t) return vq::fail(t.error());
  return *t == "ok";
}

namespace {
// The tables the list and the export read, with their indexes, checked entry for entry.
db::SqlResult<bool> tables_check(db::Connection& conn) {
  for (const char* table : {"sessions", "entries"}) {
    auto exists = db::query_int(conn, std::string("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '") + table + "'");
    if (!exists) return vq::fail(exists.error());
    if (*exists == 0) continue;
    auto t = db::query_text(conn, std::string("PRAGMA integrity_check(") + table + ")");
    if (!t) return vq::fail(t.error());
    if (*t != "ok") return false;
  }
  return true;
}
}  // namespace

db::SqlResult<int64_t> read_user_version(db::Connection& conn) { return db::query_int(conn, "PRAGMA user_version"); }

vq::Result<int64_t, StoreError> schema_version(Store& store) {
  auto v = read_user_version(store.conn);
  if (!v) return vq::fail(database_error(v.error()));
  return *v;
}

vq::Result<std::optional<std::string>, StoreError> meta_get(Store& store, const std::string& key) {
  auto v = db::query_text(store.conn, "SELECT value FROM meta WHERE key = ?1", {key});
  if (!v) {
    if (db::is_no_rows(v.error())) return std::optional<std::string>();
    return vq::fail(database_error(v.error()));
  }
  return std::optional<std::string>(std::move(*v));
}

db::SqlResult<void> truncate_wal(db::Connection& conn) {
  auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return vq::fail(st.error());
  auto r = st->step();
  st->reset();
  if (!r) return vq::fail(r.error());
  return {};
}

void checkpoint_wal(Store&& store) {
  if (store.conn.is_open()) (void)truncate_wal(store.conn);
  store.conn.close();
  store.shm.close();
  store.lock.release();
}

bool header_is_sound(const unsigned char* h) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return false;
  const uint32_t page_size = uint32_t(h[16]) << 8 | h[17];
  if (page_size != 1 && (page_size < 512 || page_size > 32768 || (page_size & (page_size - 1)) != 0)) return false;
  if (h[18] < 1 || h[18] > 2 || h[19] < 1 || h[19] > 2) return false;
  if (h[21] != 64 || h[22] != 32 || h[23] != 32) return false;
  auto be32 = [h](int at) { return uint32_t(h[at]) << 24 | uint32_t(h[at + 1]) << 16 | uint32_t(h[at + 2]) << 8 | h[at + 3]; };
  if (be32(44) > 4) return false;  // schema format (0 in a file that holds no table yet)
  if (be32(56) > 3) return false;  // text encoding
  for (int i = 72; i < 92; i++)
    if (h[i] != 0) return false;
  return true;
}

namespace {
// A schema number a newer Velquin could have written: a few versions on, in a sound header. One
// far beyond (or below 0) is bytes another program wrote over it.
bool plausible_newer(int64_t version, int64_t latest) { return version > latest && version <= latest + 1000; }

// The file's header as read without the engine: none when there is no file with 100 bytes.
std::optional<std::string> read_header(const fs::path& db_path) {
  struct stat st;
  if (::lstat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileHandle f = FileHandle::open(db_path, O_RDONLY | O_NONBLOCK);
  if (!f.is_open()) return std::nullopt;
  std::string h(100, '\0');
  if (::pread(f.fd(), h.data(), h.size(), 0) != ssize_t(h.size())) return std::nullopt;
  return h;
}
}  // namespace

std::optional<int64_t> header_user_version(const fs::path& db_path) {
  struct stat st;
  if (::lstat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileHandle f = FileHandle::open(db_path, O_RDONLY | O_NONBLOCK);
  if (!f.is_open()) return std::nullopt;
  unsigned char h[100];
  if (::pread(f.fd(), h, sizeof h, 0) != ssize_t(sizeof h)) return std::nullopt;
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return std::nullopt;
  const uint32_t v = uint32_t(h[60]) << 24 | uint32_t(h[61]) << 16 | uint32_t(h[62]) << 8 | uint32_t(h[63]);
  return int64_t(int32_t(v));
}

namespace {

uint32_t big_endian_u32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The write-ahead log's running checksum over `n` bytes (a multiple of 8), its words read in the
// byte order the log's magic number names.
void wal_checksum(bool big_endian, const unsigned char* p, size_t n, uint32_t& s1, uint32_t& s2) {
  auto word = [big_endian](const unsigned char* q) {
    return big_endian ? big_endian_u32(q) : uint32_t(q[3]) << 24 | uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | uint32_t(q[0]);
  };
  for (size_t i = 0; i + 8 <= n; i += 8) {
    s1 += word(p + i) + s2;
    s2 += word(p + i + 4) + s1;
  }
}

}  // namespace

namespace {

// Reads the write-ahead log's header from `fd` and hands each frame the engine would take (the
// header's salt, the checksum running on) to `frame` in order, with the page size. False when the
// header is not a log's.
template <class F>
bool for_each_wal_frame(int fd, F&& frame) {
  unsigned char h[32];
  if (::pread(fd, h, sizeof h, 0) != ssize_t(sizeof h)) return false;
  const uint32_t magic = big_endian_u32(h);
  if ((magic & 0xFFFFFFFE) != 0x377f0682) return false;
  const bool big_endian = (magic & 1) != 0;
  const uint32_t page_size = big_endian_u32(h + 8);
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return false;
  uint32_t s1 = 0, s2 = 0;
  wal_checksum(big_endian, h, 24, s1, s2);
  if (s1 != big_endian_u32(h + 24) || s2 != big_endian_u32(h + 28)) return false;
  std::vector<unsigned char> buf(24 + page_size);
  for (off_t at = 32;; at += off_t(buf.size())) {
    if (::pread(fd, buf.data(), buf.size(), at) != ssize_t(buf.size())) break;
    if (std::memcmp(buf.data() + 8, h + 16, 8) != 0) break;
    wal_checksum(big_endian, buf.data(), 8, s1, s2);
    wal_checksum(big_endian, buf.data() + 24, page_size, s1, s2);
    if (s1 != big_endian_u32(buf.data() + 16) || s2 != big_endian_u32(buf.data() + 20)) break;
    frame(static_cast<const unsigned char*>(buf.data()), page_size);
  }
  return true;
}

}  // namespace

std::optional<int64_t> wal_user_version(const fs::path& db_path) {
  const fs::path wal(db_path.string() + "-wal");
  struct stat st;
  if (::lstat(wal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileHandle f = FileHandle::open(wal, O_RDONLY | O_NONBLOCK);
  if (!f.is_open()) return std::nullopt;
  // Only what a commit frame closes counts.
  std::optional<int64_t> pending, committed;
  for_each_wal_frame(f.fd(), [&](const unsigned char* frame, uint32_t) {
    if (big_endian_u32(frame) == 1) {
      const unsigned char* v = frame + 24 + 60;
      pending = int64_t(int32_t(big_endian_u32(v)));
    }
    if (big_endian_u32(frame + 4) != 0) committed = pending;
  });
  return committed;
}

namespace {

bool own_side_file(const fs::path& db_path, const char* suffix, const Store::FileId& id) {
  const Store::FileId now = file_id(db_path, suffix);
  return id.ino != 0 && now.dev == id.dev && now.ino == id.ino;
}

// Writes the whole database `from` has open into a new file `to`, through the engine's backup
// (a consistent copy, synced as every commit is); a copy that fails is removed again.
vq::Result<void, StoreError> write_copy(db::Connection& from, const fs::path& to) {
  auto fail = [&](const db::SqlError& e) {
    std::error_code ec;
    fs::remove(to, ec);
    return vq::fail(database_error(e));
  };
  // A new file: one another program put there meanwhile is not written over.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return vq::fail(StoreError::file(to.string() + ": " + io_error_text(std::error_code(errno, std::generic_category()))));
  ::close(fd);
  auto dest = db::Connection::open(to);
  if (!dest) return fail(dest.error());
  sqlite3_busy_timeout(dest->handle(), 5000);
  if (auto r = db::set_pragma(*dest, "synchronous", std::string("FULL")); !r) return fail(r.error());
  sqlite3_backup* b = sqlite3_backup_init(dest->handle(), "main", from.handle(), "main");
  if (!b) return fail(dest->last_error());
  const int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return fail(db::SqlError{rc, sqlite3_errstr(rc)});
  dest->close();
  return {};
}

// Under the opening lock: when nothing Velquin can open is at the database's name, the
// database `from` still has open goes back there. A file that is no database is set aside
// first.
vq::Result<void, StoreError> put_back(Store& from, const fs::path& db_path, OpenReport& report) {
  const DatabaseName state = database_name_state(from);
  if (state != DatabaseName::gone && state != DatabaseName::unusable) return {};
  if (state == DatabaseName::unusable) {
    const std::string aside = db_path.string() + ".corrupt-" + std::to_string(now_ms());
    std::error_code ec;
    fs::rename(db_path, aside, ec);
    if (ec) return vq::fail(StoreError::file(io_error_text(ec)));
    report.set_aside = aside;
  }
  // Everything the log holds goes into the file the connection has open (a moved file stays
  // whole); the log and its index then leave their names, so the file put back never has them
  // applied to it.
  (void)truncate_wal(from.conn);
  std::error_code ec;
  if (own_side_file(db_path, "-wal", from.wal_id)) fs::remove(db_path.string() + "-wal", ec);
  if (own_side_file(db_path, "-shm", from.shm_id)) fs::remove(db_path.string() + "-shm", ec);
  if (auto w = write_copy(from.conn, db_path); !w) return w;
  report.put_back = true;
  diag::warn(kTarget, "the session database had gone and was put back from the open copy",
             {{"path", db_path.string()}, {"set_aside", report.set_aside.value_or("")}});
  return {};
}

vq::Result<OpenedStore, StoreError> open_store_from(const fs::path& data_dir, const std::vector<Migration>& table,
                                                    Store* put_back_from, bool force_damaged = false);

}  // namespace

vq::Result<OpenedStore, StoreError> open_store(const fs::path& data_dir, const std::vector<Migration>& table) {
  return open_store_from(data_dir, table, nullptr);
}

vq::Result<OpenedStore, StoreError> put_back_database(Store& store, const std::vector<Migration>& table) {
  return open_store_from(store.data_dir, table, &store);
}

namespace {

vq::Result<OpenedStore, StoreError> open_store_from(const fs::path& data_dir, const std::vector<Migration>& table,
                                                    Store* put_back_from, bool force_damaged) {
  int64_t latest = 0;
  for (const auto& m : table) latest = std::max(latest, m.version);

  if (auto r = refuse_link(data_dir); !r) return vq::fail(r.error());
  if (auto made = platform::files::create_private_folders(data_dir); !made.ok()) {
    return vq::fail(StoreError::file(made.error()));
  }
  if (auto r = prepare_folder(data_dir, data_dir); !r) return vq::fail(r.error());
  // The transcripts are the user's alone: a data folder an earlier version left open to others
  // is closed.
  platform::files::make_folder_private(data_dir);
  const fs::path db_path = data_dir / kDatabaseName;
  // Something that is no file at the name is refused at once (a FIFO or a device would hold
  // any open or read), and the copy an exit kept is named.
  if (const std::string what = what_is_at(db_path); !what.empty()) {
    const auto kept = kept_copies(data_dir);
    std::string text = what == "a link" ? db_path.string() + " is a link; refusing to use it"
                                        : "the saved sessions file " + db_path.string() + " is " + what +
                                              ", not a file, so Velquin cannot open it";
    if (!kept.empty())
      text += ". Your sessions are safe in " + kept.back().string() +
              ": move or remove what is at that name, and Velquin puts them back there when it starts again";
    else if (what != "a link")
      text += ": move or remove what is at that name (nothing of Velquin's is in it) and start Velquin again";
    return vq::fail(StoreError::other(text));
  }
  // A sessions file another account owns is its file: Velquin neither reads nor writes it.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path p(db_path.string() + suffix);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) {
      return vq::fail(StoreError::other("the file " + p.string() + " in the folder of your saved sessions belongs to "
                                        "another account, so Velquin does not read or write it: move it away, then "
                                        "start Velquin again. Nothing was changed."));
    }
  }
  // So is something of the kind at the name of a file the engine opens beside it.
  if (auto side = side_file_problem(db_path)) {
    return vq::fail(StoreError::other("the file " + side->path.string() + " beside your saved sessions is " + side->what +
                                      ", not a file, so Velquin cannot open them: move or remove what is at that name "
                                      "(nothing of Velquin's is in it) and start Velquin again"));
  }
  // A file of a newer schema is refused before anything could change the folder: the header
  // tells without the engine, which would wait for another program's lock, make the log's
  // files or switch the journal. A schema number far beyond this build's, or in a header that
  // is no sound one, is bytes another program wrote over the file: damage, recovered as such.
  bool header_overwritten = false;
  if (auto h = read_header(db_path)) {
    const auto* b = reinterpret_cast<const unsigned char*>(h->data());
    const int64_t v = int32_t(uint32_t(b[60]) << 24 | uint32_t(b[61]) << 16 | uint32_t(b[62]) << 8 | uint32_t(b[63]));
    if (v > latest || v < 0) {
      if (header_is_sound(b) && plausible_newer(v, latest)) return vq::fail(StoreError::newer_schema(v, latest));
      header_overwritten = true;
    }
  }
  // A newer header still in the log is read from the log itself: the engine would rebuild the
  // log's index to read it. (The log's frames are checksummed: what it says was written so.)
  if (auto v = wal_user_version(db_path); v && *v > latest) return vq::fail(StoreError::newer_schema(*v, latest));
  // The files the engine makes beside the database need a folder it may write into; a file
  // the engine could only read fails every save with words that name nothing.
  if (::access(data_dir.c_str(), W_OK | X_OK) != 0) {
    return vq::fail(StoreError::other("Velquin cannot save into the folder of your saved sessions, " + data_dir.string() +
                                      " (" + io_error_text(std::error_code(errno, std::generic_category())) +
                                      "): give your user account write access to it again. Nothing was changed."));
  }
  if (::access(db_path.c_str(), F_OK) == 0 && ::access(db_path.c_str(), R_OK | W_OK) != 0) {
    return vq::fail(StoreError::other("Velquin cannot write to your saved sessions file " + db_path.string() + " (" +
                                      io_error_text(std::error_code(errno, std::generic_category())) +
                                      "): give your user account read and write access to it again. Nothing was changed."));
  }

  // Creating, checking, recovering and migrating are one opening at a time, across processes.
  auto lock = StoreLock::acquire(data_dir);
  if (!lock) return vq::fail(lock.error());
  const bool shared = lock->others_hold(db_path);
  // Refused before anything was written: the folder is left as it was found.
  auto refuse = [&lock](StoreError e) {
    lock->release_and_forget_lock_file();
    return vq::fail(std::move(e));
  };

  OpenReport report;
  // Before the engine first looks at the file, and before a file is put back at the name (no
  // journal there is that file's): the engine would play it back over the file.
  report.journal_set_aside = set_aside_stray_journal(db_path);
  if (put_back_from) {
    if (auto r = put_back(*put_back_from, db_path, report); !r) return vq::fail(r.error());
  }
  std::error_code ec;
  // A copy an exit kept because the name held no usable file goes back when the name is free.
  auto kept_waiting = shared ? std::vector<fs::path>{} : kept_copies(data_dir);
  if (!kept_waiting.empty() && !fs::exists(db_path, ec) && !is_link(db_path)) {
    for (const char* side : {"-wal", "-shm"}) {
      fs::path s(db_path.string() + side);
      std::error_code ignored;
      if (!is_link(s)) fs::remove(s, ignored);  // they belong to no file at that name
    }
    fs::rename(kept_waiting.back(), db_path, ec);
    if (!ec) {
      std::error_code ignored;
      for (const char* side : {"-wal", "-shm"}) fs::remove(kept_waiting.back().string() + side, ignored);
      report.kept_put_back = kept_waiting.back().string();
      kept_waiting.pop_back();
      diag::warn(kTarget, "the copy kept at the last exit was put back", {{"from", *report.kept_put_back}});
    }
    ec.clear();
  }
  const bool existed = fs::exists(db_path, ec);
  // A zero-length file that another open store holds is its new database, not damage.
  const bool empty = existed && fs::file_size(db_path, ec) == 0 && !ec && !shared;

  db::Connection conn;
  bool damaged = empty || ((force_damaged || header_overwritten) && existed && !shared);
  if (!damaged) {
    auto c = open_plain(db_path);
    if (!c) {
      if (!c.error().is_damage()) return refuse(unopenable(db_path, c.error()));
      damaged = true;
    } else {
      // The version is known before anything can write: this read waits for another program's
      // lock (the busy time-out) and sees a newer schema still in the log.
      auto v = read_user_version(*c);
      if (v && *v > latest) {
        c->close_without_checkpoint();
        return refuse(StoreError::newer_schema(*v, latest));
      }
      db::SqlResult<bool> ok = v ? db::SqlResult<bool>(true) : db::SqlResult<bool>(vq::fail(v.error()));
      if (ok) {
        if (auto r = configure(*c); !r) ok = vq::fail(r.error());
      }
      if (ok) ok = quick_check(*c);
      // The quick check reads no index against its table: an index that lost or gained entries
      // (a file written over in place under its log) breaks the list and the export.
      if (ok && *ok) ok = tables_check(*c);
      if (ok && *ok) {
        conn = std::move(*c);
      } else if (ok || ok.error().is_damage()) {
        damaged = true;
      } else {
        c->close_without_checkpoint();
        return refuse(database_error(ok.error()));
      }
    }
  }

  // Setting the file aside would leave the other store writing into the set-aside copy.
  if (damaged && shared) {
    return vq::fail(StoreError::other("the session database looks damaged, but another Velquin has it open; close "
                                      "every Velquin window and try again. Nothing was changed."));
  }

  // A database that is missing while a damaged copy lies set aside means an earlier recovery
  // did not finish: recover again instead of silently starting empty.
  std::optional<fs::path> interrupted;
  if (!existed && !damaged && !shared) {
    interrupted = newest_set_aside(data_dir);
    if (interrupted) {
      conn.close();
      std::error_code ignored;
      fs::remove(db_path, ignored);  // the empty file the connection just created
      for (const char* side : {"-wal", "-shm"}) {
        fs::path s(db_path.string() + side);
        if (!is_link(s)) fs::remove(s, ignored);
      }
    }
  }

  if (damaged || interrupted) {
    std::string kept;
    if (damaged) {
      conn.close();
      kept = db_path.string() + ".corrupt-" + std::to_string(now_ms());
      fs::rename(db_path, kept, ec);
      if (ec) return vq::fail(StoreError::file(io_error_text(ec)));
      for (const char* suffix : {"-wal", "-shm"}) {
        fs::path side(db_path.string() + suffix);
        std::error_code sec;
        if (!is_link(side) && fs::exists(side, sec)) fs::rename(side, kept + suffix, sec);
      }
    } else {
      kept = interrupted->string();
    }
    Recovery rec;
    rec.kept_at = kept;
    auto restored = restore_newest_backup(data_dir, db_path);
    if (restored) {
      rec.restored_from = *restored;
      if (*restored) rec.restored_stamp = backup_stamp(fs::path(**restored));
    } else {
      rec.restore_error = restored.error().message();
      std::error_code ignored;
      fs::remove(db_path, ignored);
    }
    diag::warn(kTarget, "damaged session database set aside",
               {{"kept_at", kept}, {"restored_from", rec.restored_from.value_or("")},
                {"restore_error", rec.restore_error.value_or("")}});
    report.recovery = rec;
    auto c = open_connection(db_path);
    if (!c) return vq::fail(database_error(c.error()));
    conn = std::move(*c);
  }

  auto current = read_user_version(conn);
  if (!current) return vq::fail(database_error(current.error()));
  if (*current > latest) return vq::fail(StoreError::newer_schema(*current, latest));

  if (*current < latest) {
    if (*current >= 1) {
      auto b = backup_database(conn, data_dir, "pre-v" + std::to_string(latest) + "-");
      if (!b) return vq::fail(b.error());
      report.backup = b->string();
    }
    for (const auto& m : table) {
      if (m.version <= *current) continue;
      auto tx = db::Transaction::begin(conn);
      if (!tx) return vq::fail(database_error(tx.error()));
      if (auto r = m.apply(conn); !r) {
        return vq::fail(StoreError::database("migration " + std::to_string(m.version) + " (" + m.description +
                                             "): " + r.error().message));
      }
      if (auto r = db::set_pragma(conn, "user_version", m.version); !r) return vq::fail(database_error(r.error()));
      if (auto r = tx->commit(); !r) return vq::fail(database_error(r.error()));
    }
    report.migrated_from = *current;
    report.created = !existed && *current == 0 && !report.recovery;
  }

  // Sessions saved after the restored backup would be lost: bring back what the damaged
  // file still holds before giving up on them.
  if (report.recovery) {
    const Salvage salvage = salvage_sessions(conn, report.recovery->kept_at);
    report.recovery->salvaged = salvage.written;
    report.recovery->readable = salvage.sessions;
    report.recovery->unreadable = salvage.unreadable;
    report.recovery->unreadable_entries = salvage.unreadable_entries;
    report.recovery->recovered_entries = salvage.recovered_entries;
    report.recovery->recovered_sessions = salvage.recovered_sessions;
    report.recovery->salvage_error = salvage.error;
    diag::warn(kTarget, "sessions read back from the damaged file",
               {{"sessions", std::to_string(salvage.sessions)}, {"written", std::to_string(salvage.written)},
                {"unreadable", std::to_string(salvage.unreadable)},
                {"entries", std::to_string(salvage.entries)},
                {"unreadable_entries", std::to_string(salvage.unreadable_entries)},
                {"recovered_entries", std::to_string(salvage.recovered_entries)}});
  }

  // From here on a removal sees the database in use through the file itself.
  if (auto h = lock->hold_database(db_path); !h) return vq::fail(h.error());
  OpenedStore out{Store{data_dir, std::move(*lock), FileHandle(), std::move(conn), file_id(db_path, "-wal"), file_id(db_path, "-shm"), {}, false},
                  std::move(report)};
  if (!out.report.backup) {
    auto b = auto_backup(out.store);
    if (b) {
      if (*b) out.report.backup = (*b)->string();
    } else {
      // The sessions stay usable without today's copy; the failure is reported.
      out.report.backup_error = b.error().message();
      diag::warn(kTarget, "automatic backup failed", {{"error", *out.report.backup_error}});
    }
  }
  // Copies kept at earlier exits while a database stood here: their sessions are merged in
  // (those this file lacks or holds older), and then they are no longer needed.
  // A copy goes only once every one of its sessions is confirmed in the file.
  for (const auto& kept : kept_waiting) {
    const Salvage merged = salvage_sessions(out.store.conn, kept);
    OpenReport::KeptMerge m{kept.string(), merged.written, false, merged.error};
    if (m.why_kept.empty() && (merged.unreadable > 0 || merged.unreadable_entries > 0))
      m.why_kept = "some of it could not be read";
    if (m.why_kept.empty()) {
      if (auto confirmed = sessions_confirmed(out.store.conn, kept); !confirmed) m.why_kept = confirmed.error();
    }
    if (m.why_kept.empty()) {
      std::error_code ignored;
      fs::remove(kept, ignored);
      for (const char* side : {"-wal", "-shm", "-journal"}) fs::remove(kept.string() + side, ignored);
      m.removed = true;
    }
    diag::warn(kTarget, "the copy kept at an exit was merged",
               {{"from", m.path}, {"sessions", std::to_string(m.added)}, {"kept_because", m.why_kept}});
    out.report.kept_merged.push_back(std::move(m));
  }
  out.store.lock.end_opening();
  note_file(out.store);
  return out;
}

}  // namespace

std::optional<SideFileProblem> side_file_problem(const fs::path& db_path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path side(db_path.string() + suffix);
    const std::string what = what_is_at(side);
    // A link is left to the engine, which never follows one.
    if (!what.empty() && what != "a link") return SideFileProblem{side, what};
  }
  return std::nullopt;
}

std::optional<std::string> set_aside_stray_journal(const fs::path& db_path) {
  const fs::path journal(db_path.string() + "-journal");
  struct stat st;
  if (::lstat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Whatever file stands at the name: a journal does not say which file it was made from, and
  // one played back over another file (a copy a restore tool put there) destroys it.
  const std::string aside = db_path.string() + ".corrupt-" + std::to_string(now_ms()) + "-stray-journal";
  std::error_code ec;
  fs::rename(journal, aside, ec);
  if (ec) return std::nullopt;
  diag::warn(kTarget, "a rollback journal beside the session database was set aside", {{"kept_at", aside}});
  return aside;
}

bool database_replaced(const Store& store) {
  return store.conn.is_open() && !store.lock.database_still_named(store.data_dir / kDatabaseName);
}

DatabaseName database_name_state(const Store& store) {
  const fs::path db_path = store.data_dir / kDatabaseName;
  if (!database_replaced(store)) return DatabaseName::same;
  struct stat st;
  if (::lstat(db_path.c_str(), &st) != 0) {
    if (errno == EACCES || errno == EPERM) return DatabaseName::no_access;
    return errno == ENOENT || errno == ENOTDIR ? DatabaseName::gone : DatabaseName::blocked;
  }
  if (!S_ISREG(st.st_mode)) return DatabaseName::blocked;
  // Empty, or without a database's header: a placeholder or a partial copy of some other file.
  if (!header_user_version(db_path)) return DatabaseName::unusable;
  return DatabaseName::other;
}

void close_replaced(Store&& store) {
  const fs::path db_path = store.data_dir / kDatabaseName;
  // The log and its index belong to the replaced file: left under their names, the file now in
  // place would have them applied to it at its next opening. They go once the connection is
  // closed, and only while they are still its own (another program may have put its own there).
  const bool wal_ours = own_side_file(db_path, "-wal", store.wal_id);
  const bool shm_ours = own_side_file(db_path, "-shm", store.shm_id);
  store.conn.close_without_checkpoint();
  store.shm.close();
  store.lock.release();
  std::error_code ec;
  if (wal_ours && own_side_file(db_path, "-wal", store.wal_id)) fs::remove(db_path.string() + "-wal", ec);
  if (shm_ours && own_side_file(db_path, "-shm", store.shm_id)) fs::remove(db_path.string() + "-shm", ec);
}

namespace {

constexpr size_t kFirstPage = 4096;

std::string read_at(int fd, size_t n, off_t at) {
  std::string out(n, '\0');
  const ssize_t r = ::pread(fd, out.data(), n, at);
  out.resize(r > 0 ? size_t(r) : 0);
  return out;
}

// The head of the log's shared-memory index: its salts, its last frame and how far its frames
// were copied into the file. Read through the store's own descriptor, opened once.
std::string log_state(Store& store) {
  const fs::path shm = (store.data_dir / kDatabaseName).string() + "-shm";
  if (!store.shm.is_open() || !store.shm.still_named(shm)) {
    store.shm = FileHandle::open(shm, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (store.shm.is_open() && (::fstat(store.shm.fd(), &st) != 0 || !S_ISREG(st.st_mode))) store.shm = FileHandle();
  }
  return store.shm.is_open() ? read_at(store.shm.fd(), 100, 0) : "";
}

uint32_t native_u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Another program copied log frames into the file since `before`: frames copied that were not
// before, or a log that held frames begun anew (which it is only once they were all copied).
// A log begun anew from empty (after the store's own emptying) copied nothing.
bool checkpointed_since(const std::string& before, const std::string& now) {
  if (before.size() < 100 || now.size() < 100) return before != now;
  const uint32_t backfill = native_u32(now, 96);
  if (backfill != 0 && backfill != native_u32(before, 96)) return true;
  return native_u32(before, 16) != 0 && before.compare(32, 8, now, 32, 8) != 0;
}

uint32_t be(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

constexpr off_t kDigestLimit = 64 << 20;

// FNV-1a of one page; the first page without its change counter and the numbers written with
// it (bytes 24-27 and 92-99).
uint64_t page_digest(const unsigned char* p, size_t n, uint32_t pgno) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) {
    if (pgno == 1 && ((i >= 24 && i < 28) || (i >= 92 && i < 100))) continue;
    h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

uint32_t page_size_of(const std::string& first_page) {
  if (first_page.size() < 100) return 0;
  uint32_t ps = uint32_t(uint8_t(first_page[16])) << 8 | uint8_t(first_page[17]);
  if (ps == 1) ps = 65536;
  return ps >= 512 && (ps & (ps - 1)) == 0 ? ps : 0;
}

// The digests of the file's pages, read through `fd`; empty for a file over the limit, one that
// cannot be read, or a page size that is not known.
std::vector<uint64_t> file_digests(int fd, off_t size, uint32_t page_size) {
  std::vector<uint64_t> out;
  if (size > kDigestLimit || page_size == 0 || size % page_size != 0) return out;
  std::vector<unsigned char> buf(page_size);
  for (off_t at = 0; at < size; at += page_size) {
    if (::pread(fd, buf.data(), page_size, at) != ssize_t(page_size)) return {};
    out.push_back(page_digest(buf.data(), page_size, uint32_t(at / page_size) + 1));
  }
  return out;
}

}  // namespace

void note_file(Store& store) {
  store.seen = {};
  const int fd = store.lock.database_fd();
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  store.seen.valid = true;
  store.seen.size = st.st_size;
  store.seen.mtime = st.st_mtim;
  store.seen.first_page = read_at(fd, kFirstPage, 0);
  store.seen.log_state = log_state(store);
  store.seen.data_version = db::query_int(store.conn, "PRAGMA data_version").value_or(0);
  store.seen.page_digests = file_digests(fd, st.st_size, page_size_of(store.seen.first_page));
}

namespace {

// The page is a first page another program could have written: a sound header with the schema
// version the store's own file has. (Anything else is bytes written over it.)
bool sound_first_page(const std::string& page, const std::string& own) {
  if (page.size() < 100 || own.size() < 100) return false;
  if (!header_is_sound(reinterpret_cast<const unsigned char*>(page.data()))) return false;
  return page.compare(60, 4, own, 60, 4) == 0;
}

// The two pages differ at most in the change counter and the numbers written with it (the
// version-valid-for number and the library's version): a program that touched only those
// changed nothing of the file's content.
bool only_counters_differ(const std::string& a, const std::string& b, bool prefix = false) {
  if ((prefix ? a.size() > b.size() : a.size() != b.size()) || a.size() < 100) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if ((i >= 24 && i < 28) || (i >= 92 && i < 100)) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

InPlace changed_in_place(Store& store) {
  const int fd = store.lock.database_fd();
  struct stat st;
  if (store.written_over) return InPlace::rewritten;
  if (!store.seen.valid || fd < 0 || ::fstat(fd, &st) != 0) return InPlace::same;
  const std::string page = read_at(fd, kFirstPage, 0);
  const auto& seen = store.seen;
  if (st.st_size == seen.size && st.st_mtim.tv_sec == seen.mtime.tv_sec && st.st_mtim.tv_nsec == seen.mtime.tv_nsec &&
      page == seen.first_page)
    return InPlace::same;
  bool checkpointed = checkpointed_since(seen.log_state, log_state(store));
  if (!sound_first_page(page, seen.first_page)) {
    // Bytes written over the first page (its header or all of it): when the rest of the file is
    // still there, the page the store noted goes back (and the file is checked then).
    if (st.st_size >= seen.size && sound_first_page(seen.first_page, seen.first_page)) return InPlace::header;
    return InPlace::cut;
  }
  if (!checkpointed && st.st_size == seen.size && only_counters_differ(page, seen.first_page) && !seen.page_digests.empty() &&
      file_digests(fd, st.st_size, page_size_of(seen.first_page)) == seen.page_digests) {
    note_file(store);
    return InPlace::same;
  }
  // A file shorter than its own header says: cut, when the first page is the store's own; a
  // copy still being written over it, when it is another file's. (A checkpoint grows the file
  // before it writes the pages.)
  uint64_t page_size = be(page, 16, 2);
  if (page_size == 1) page_size = 65536;
  if (uint64_t(st.st_size) < page_size * be(page, 28, 4))
    return only_counters_differ(page, seen.first_page, true) ? InPlace::cut : InPlace::rewritten;
  // Another database program emptied its log into the file: its changes are the file's own.
  // (Another program that committed since may have done so too: then the first page is as it
  // was, or a newer one, its change counter further on; a copy of an older file is behind.)
  const int64_t data_version = db::query_int(store.conn, "PRAGMA data_version").value_or(seen.data_version);
  if (!checkpointed && data_version != seen.data_version && seen.first_page.size() >= 100)
    checkpointed = page == seen.first_page || be(page, 24, 4) > be(seen.first_page, 24, 4);
  if (checkpointed) {
    note_file(store);
    return InPlace::same;
  }
  return InPlace::rewritten;
}

bool file_checks_out(Store& store) {
  // A connection of its own reads the file from the disk, not from the store's cache.
  auto c = db::Connection::open_read_only(store.data_dir / kDatabaseName);
  if (!c) return false;
  sqlite3_busy_timeout(c->handle(), 5000);
  // It leaves the file as it is: no checkpoint when it closes.
  sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto ok = quick_check(*c);
  if (ok && *ok) ok = tables_check(*c);
  return ok && *ok;
}

bool restore_first_page(Store& store) {
  const fs::path db_path = store.data_dir / kDatabaseName;
  // A handle, not a plain descriptor: closing one would drop the engine's locks on the file.
  FileHandle f = FileHandle::open(db_path, O_WRONLY | O_NONBLOCK);
  if (!f.is_open()) return false;
  struct stat a, b;
  bool ok = ::fstat(f.fd(), &a) == 0 && ::fstat(store.lock.database_fd(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino;
  const std::string& page = store.seen.first_page;
  ok = ok && ::pwrite(f.fd(), page.data(), page.size(), 0) == ssize_t(page.size()) && ::fsync(f.fd()) == 0;
  f.close();
  if (ok) {
    diag::warn(kTarget, "the session database's first page was overwritten in place and was written back", {{"path", db_path.string()}});
    note_file(store);
  }
  return ok;
}

namespace {

// The newest committed state the store's own log holds: its first page (when a commit changed
// it) and the file's size in pages after the last commit; none when the log holds no commit.
struct LogEnd {
  std::optional<std::string> first_page;
  uint32_t pages = 0;
  uint32_t page_size = 0;
  std::map<uint32_t, uint64_t> digests;  // of each page's last committed frame
};
std::optional<LogEnd> log_end(const fs::path& db_path) {
  FileHandle f = FileHandle::open(db_path.string() + "-wal", O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (!f.is_open() || ::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<std::string> pending_page, committed_page;
  std::map<uint32_t, uint64_t> pending, committed;
  std::optional<LogEnd> out;
  for_each_wal_frame(f.fd(), [&](const unsigned char* frame, uint32_t page_size) {
    const uint32_t pgno = big_endian_u32(frame);
    if (pgno == 1)
      pending_page = std::string(reinterpret_cast<const char*>(frame + 24), std::min<size_t>(page_size, kFirstPage));
    pending[pgno] = page_digest(frame + 24, page_size, pgno);
    if (const uint32_t pages = big_endian_u32(frame + 4); pages != 0) {
      if (pending_page) committed_page = pending_page;
      for (const auto& [n, d] : pending) committed[n] = d;
      pending.clear();
      out = LogEnd{committed_page, pages, page_size, committed};
    }
  });
  return out;
}

}  // namespace

bool settle_file(Store& store) {
  if (!store.conn.is_open()) return true;
  const int fd = store.lock.database_fd();
  // What the emptied log must leave in the file: its last first page (or the file's own) and
  // the size its last commit gives.
  const std::optional<LogEnd> end = log_end(store.data_dir / kDatabaseName);
  const std::string page_before = fd >= 0 ? read_at(fd, kFirstPage, 0) : std::string();
  // Never waits for a reader: the log is emptied at a later save.
  sqlite3_busy_timeout(store.conn.handle(), 0);
  int log_frames = -1, copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(store.conn.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  sqlite3_busy_timeout(store.conn.handle(), 5000);
  struct stat st;
  if (end && rc == SQLITE_OK && fd >= 0 && ::fstat(fd, &st) == 0) {
    // Another program that wrote the file while the log went into it (a copy written over it in
    // place) leaves other bytes than the log's: the file is no longer the store's own.
    const std::string expected = end->first_page.value_or(page_before);
    const std::string page = read_at(fd, kFirstPage, 0);
    bool matches = uint64_t(st.st_size) == uint64_t(end->pages) * end->page_size && page.compare(0, expected.size(), expected) == 0;
    // Every page as the log had it, or (not in the log) as the file had it when noted.
    const auto& before = store.seen.page_digests;
    std::vector<uint64_t> now;
    if (matches && !before.empty() && page_size_of(store.seen.first_page) == end->page_size) {
      now = file_digests(fd, st.st_size, end->page_size);
      for (uint32_t pgno = 1; matches && pgno <= now.size(); pgno++) {
        const auto in_log = end->digests.find(pgno);
        if (in_log != end->digests.end()) matches = now[pgno - 1] == in_log->second;
        else matches = pgno <= before.size() && now[pgno - 1] == before[pgno - 1];
      }
      matches = matches && !now.empty();
    }
    if (!matches) {
      store.written_over = true;
      diag::warn(kTarget, "the session database was written by another program while its log went into it",
                 {{"size", std::to_string(st.st_size)}});
      return false;
    }
    // The file is noted as it was checked: a copy that lands after the check (and before the
    // note reads the file again) must not be taken for the store's own.
    note_file(store);
    if (store.seen.size != st.st_size || store.seen.first_page != page || (!now.empty() && store.seen.page_digests != now)) {
      store.seen.size = st.st_size;
      store.seen.mtime = st.st_mtim;
      store.seen.first_page = page;
      store.seen.page_digests = now;
    }
    return true;
  }
  // Nothing of the store's went into the file: it is noted anew only when it is as it was
  // (else what changed it, another program, is judged at the next command).
  const Store::Seen prev = store.seen;
  note_file(store);
  if (prev.valid && (store.seen.size != prev.size || store.seen.first_page != prev.first_page ||
                     store.seen.page_digests != prev.page_digests)) {
    const std::string log = store.seen.log_state;
    store.seen = prev;
    store.seen.log_state = log;
  }
  return true;
}

vq::Result<OpenedStore, StoreError> recover_database(Store&& store, const std::vector<Migration>& table) {
  const fs::path data_dir = store.data_dir;
  // The log stays beside the file and is set aside with it: what it holds is read back.
  store.conn.close_without_checkpoint();
  store.shm.close();
  store.lock.release();
  return open_store_from(data_dir, table, nullptr, true);
}

vq::Result<std::string, StoreError> keep_open_database(Store& store) {
  const std::string kept = (store.data_dir / kKeptPrefix).string() + std::to_string(now_ms());
  // The open file gets everything its log holds first; then the copy is made from it.
  (void)truncate_wal(store.conn);
  if (auto w = write_copy(store.conn, kept); !w) return vq::fail(w.error());
  diag::warn(kTarget, "the session database's name held no usable file at exit; the open database was kept beside it",
             {{"kept_at", kept}});
  return kept;
}

std::vector<fs::path> kept_copies(const fs::path& data_dir) { return stamped_files(data_dir, kKeptPrefix); }

vq::Result<StoreStats, StoreError> store_stats(Store& store) {
  StoreStats s;
  auto n = db::query_int(store.conn, "SELECT COUNT(*) FROM sessions");
  if (!n) return vq::fail(database_error(n.error()));
  s.sessions = *n;
  n = db::query_int(store.conn, "SELECT COUNT(*) FROM entries");
  if (!n) return vq::fail(database_error(n.error()));
  s.entries = *n;
  struct stat st;
  if (::stat((store.data_dir / kDatabaseName).c_str(), &st) == 0) s.db_bytes = uint64_t(st.st_size);
  auto v = schema_version(store);
  if (!v) return vq::fail(v.error());
  s.schema_version = *v;
  auto m = meta_get(store, "legacy_migrated_at");
  if (!m) return vq::fail(m.error());
  if (*m) {
    const std::string& t = **m;
    size_t i = 0;
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      i = 1;
    }
    bool ok = i < t.size();
    __int128 val = 0;
    for (; ok && i < t.size(); i++) {
      if (t[i] < '0' || t[i] > '9') ok = false;
      else {
        val = val * 10 + (t[i] - '0');
        if (val > (__int128(1) << 63)) ok = false;
      }
    }
    if (ok) {
      if (neg) val = -val;
      if (val >= INT64_MIN && val <= INT64_MAX) s.legacy_migrated_at = int64_t(val);
    }
  }
  s.backups = list_backups(store.data_dir).size();
  return s;
}

}  // namespace session_store
