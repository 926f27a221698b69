/*
 * Wraps SQLite's C interface so that failures come back as values holding a code and a text. A
 * connection prepares a statement, which is bound, stepped and read column by column, or just run
 * when its rows do not matter; the one-value helpers take that whole path. Errors found here and
 * not by the engine carry code 0. Columns may be read only between a step that gave a row and the
 * next step or reset.
 */
#include "session_store/db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/utf8.h"
#include "session_store/files.h"

namespace session_store::db {

const char* const kNoRows = "Query returned no rows";

bool SqlError::is_damage() const { return primary() == SQLITE_CORRUPT || primary() == SQLITE_NOTADB; }

namespace {

// A database file and its side files are for the user alone. The engine makes a new file with
// the process's default mode and gives its log and shared-memory files the database's mode, so
// the database's mode is set as soon as it is open, before anything is written into it; files an
// earlier version left open to others are closed too.
void keep_private(const std::filesystem::path& path) {
  // lstat looks at the entry itself, so a link is passed over, as are files of another user. The
  // mask drops only the group and other bits: 0644 becomes 0600.
  for (const char* side : {"", "-wal", "-shm"}) {
    const std::string p = path.string() + side;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0)
      continue;
    ::chmod(p.c_str(), st.st_mode & 07700);
  }
}

// Keeps the connection's more detailed code and text when the low bytes agree: 2067 & 0xff is 19,
// so a returned 19 is reported as 2067. Without a connection there is only the general text for
// the code.
SqlError error_of(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's last error can lag behind the code a call returned (for example after
  // a failed step of another statement); the returned code decides.
  if ((code & 0xff) != (rc & 0xff)) {
    code = rc;
    msg = sqlite3_errstr(rc);
  }
  return SqlError{code, msg ? msg : "unknown SQLite error"};
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

bool valid_utf8(const unsigned char* s, size_t n) {
  return platform::utf8::valid(std::string_view(reinterpret_cast<const char*>(s), n));
}
}  // namespace

// ---- Statement ----

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    repair_text_ = o.repair_text_;
    views_ = o.views_;
    o.st_ = nullptr;
  }
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(st_); }

SqlResult<void> Statement::bind(int index, const Value& v) {
  int rc;
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(st_, index);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(st_, index, *i);
  } else if (auto* t = std::get_if<TextView>(&v)) {
    // SQLITE_STATIC makes the engine keep the caller's pointer without a copy, so the text must
    // stay alive and unchanged until the bindings are cleared; views_ tells run() to do that.
    rc = sqlite3_bind_text64(st_, index, t->text.empty() ? "" : t->text.data(), t->text.size(), SQLITE_STATIC,
                             SQLITE_UTF8);
    views_ = true;
  } else {
    const auto& s = std::get<std::string>(v);
    // A non-null pointer keeps an empty text a text, never NULL.
    rc = sqlite3_bind_text64(st_, index, s.empty() ? "" : s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return vq::fail(error_of(db_, rc));
  return {};
}

SqlResult<void> Statement::bind_all(std::initializer_list<Value> values) {
  // The reset comes first because SQLite refuses to bind to a statement that is still being
  // stepped.
  reset();
  sqlite3_clear_bindings(st_);
  if (int(values.size()) != parameter_count()) {
    return vq::fail(SqlError{0, "Wrong number of parameters passed to query. Got " + std::to_string(values.size()) +
                                    ", needed " + std::to_string(parameter_count())});
  }
  int i = 1;
  for (const auto& v : values) {
    auto r = bind(i++, v);
    if (!r) return r;
  }
  return {};
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return vq::fail(error_of(db_, rc));
}

// Steps to the end and drops the rows. The reset follows a failure too, so the statement can be
// run again and holds no locks. Copied values stay bound for another run, but if a text view was
// among them all bindings are cleared and must be given again.
SqlResult<void> Statement::run() {
  SqlResult<void> out;
  for (;;) {
    auto r = step();
    if (!r) {
      out = vq::fail(r.error());
      break;
    }
    if (!*r) break;
  }
  reset();
  if (views_) {
    sqlite3_clear_bindings(st_);
    views_ = false;
  }
  return out;
}

void Statement::reset() {
  if (st_) sqlite3_reset(st_);
}

int Statement::column_count() const { return sqlite3_column_count(st_); }

int Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; i++) {
    const char* c = sqlite3_column_name(st_, i);
    if (c && name == c) return i;
  }
  return -1;
}

std::string Statement::column_name(int i) const {
  const char* c = sqlite3_column_name(st_, i);
  return c ? c : "";
}

bool Statement::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

SqlError Statement::type_error(int i) const {
  return SqlError{0, std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(st_, i)) +
                         " at index: " + std::to_string(i) + ", name: " + column_name(i)};
}

// The stored class must be an integer: a text "5" is an error and is not converted to 5.
SqlResult<int64_t> Statement::get_int(int i) const {
  if (i < 0 || i >= column_count()) return vq::fail(SqlError{0, "Invalid column index: " + std::to_string(i)});
  if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) return vq::fail(type_error(i));
  return int64_t(sqlite3_column_int64(st_, i));
}

SqlResult<std::optional<int64_t>> Statement::get_opt_int(int i) const {
  if (i < 0 || i >= column_count()) return vq::fail(SqlError{0, "Invalid column index: " + std::to_string(i)});
  int t = sqlite3_column_type(st_, i);
  if (t == SQLITE_NULL) return std::optional<int64_t>();
  if (t != SQLITE_INTEGER) return vq::fail(type_error(i));
  return std::optional<int64_t>(sqlite3_column_int64(st_, i));
}

SqlResult<std::string> Statement::get_text(int i) const {
  if (i < 0 || i >= column_count()) return vq::fail(SqlError{0, "Invalid column index: " + std::to_string(i)});
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return vq::fail(type_error(i));
  // The text is fetched before its length, so that the length is that of the UTF-8 form. Using
  // that length keeps zero bytes inside the text.
  const unsigned char* p = sqlite3_column_text(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  if (!p) return std::string();
  if (!valid_utf8(p, size_t(n))) {
    if (repair_text_) return lossy_text(std::string_view(reinterpret_cast<const char*>(p), size_t(n)));
    return vq::fail(SqlError{0, "Invalid UTF-8 text at index: " + std::to_string(i) + ", name: " + column_name(i)});
  }
  return std::string(reinterpret_cast<const char*>(p), size_t(n));
}

SqlResult<std::optional<std::string>> Statement::get_opt_text(int i) const {
  if (i >= 0 && i < column_count() && sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<std::string>();
  auto t = get_text(i);
  if (!t) return vq::fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

// Takes any class but NULL and checks no encoding: the integer 42 comes back as "42", and damaged
// UTF-8 byte for byte. NULL and an index out of range look the same to the caller.
std::optional<std::string> Statement::get_raw_text(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(st_, i) == SQLITE_NULL) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p), size_t(n));
}

// ---- Connection ----

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

// A missing file is created. NOMUTEX leaves out the connection's own lock, so two threads must not
// use one connection at the same time.
SqlResult<Connection> Connection::open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

SqlResult<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

SqlResult<Connection> Connection::open_with(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The error is taken before the close, since its text belongs to the handle. SQLite usually
    // hands out a handle even when opening fails, and it must still be closed.
    SqlError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return vq::fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  if (flags & SQLITE_OPEN_CREATE) keep_private(path);
  return Connection(db);
}

void Connection::close() {
  if (db_) {
    // While statements are unfinalized, sqlite3_close_v2 puts off the real close until the last
    // one is gone.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Closing the last connection normally copies the write-ahead log into the database and removes
// the log; this setting leaves both as they are.
void Connection::close_without_checkpoint() {
  if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  close();
}

// Only the first statement in the text is compiled; what follows it is ignored. Text of nothing
// but spaces or comments compiles without an error to no statement, hence the second check.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return vq::fail(error_of(db_, rc));
  if (!st) return vq::fail(SqlError{0, "the statement is empty"});
  return Statement(db_, st);
}

SqlResult<void> Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    SqlError e{sqlite3_extended_errcode(db_), err ? err : sqlite3_errstr(rc)};
    if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
    sqlite3_free(err);
    return vq::fail(e);
  }
  return {};
}

SqlError Connection::last_error() const { return SqlError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

// ---- helpers ----

namespace {
template <class T, class F>
SqlResult<T> query_one(Connection& c, std::string_view sql, std::initializer_list<Value> params, F read) {
  auto st = c.prepare(sql);
  if (!st) return vq::fail(st.error());
  auto b = st->bind_all(params);
  if (!b) return vq::fail(b.error());
  auto row = st->step();
  if (!row) return vq::fail(row.error());
  if (!*row) return vq::fail(SqlError{0, kNoRows});
  // The value is read before the reset, which ends the row. Further rows are not looked at.
  auto v = read(*st);
  st->reset();
  return v;
}
}  // namespace

SqlResult<int64_t> query_int(Connection& c, std::string_view sql, std::initializer_list<Value> params) {
  return query_one<int64_t>(c, sql, params, [](Statement& s) { return s.get_int(0); });
}

SqlResult<std::string> query_text(Connection& c, std::string_view sql, std::initializer_list<Value> params) {
  return query_one<std::string>(c, sql, params, [](Statement& s) { return s.get_text(0); });
}

SqlResult<void> set_pragma(Connection& c, std::string_view name, const std::variant<std::string, bool, int64_t>& value) {
  std::string sql = "PRAGMA main.";
  sql += name;
  sql += "=";
  if (auto* s = std::get_if<std::string>(&value)) {
    sql += "'";
    for (char ch : *s) {
      if (ch == '\'') sql += "''";
      else sql += ch;
    }
    sql += "'";
  } else if (auto* b = std::get_if<bool>(&value)) {
    sql += *b ? "1" : "0";
  } else {
    sql += std::to_string(std::get<int64_t>(value));
  }
  return c.exec(sql);
}

SqlResult<Transaction> Transaction::begin(Connection& c) {
  // Takes the write lock at once, so another writer is met here and not in the middle of the work.
  // BEGIN does not nest: a second one on the same connection fails.
  auto r = c.exec("BEGIN IMMEDIATE");
  if (!r) return vq::fail(r.error());
  return Transaction(&c);
}

Transaction::~Transaction() {
  if (c_) (void)c_->exec("ROLLBACK");
}

SqlResult<void> Transaction::commit() {
  // After a success the transaction has no connection left, so commit must not be called again.
  auto r = c_->exec("COMMIT");
  if (r) c_ = nullptr;  // on failure the destructor rolls back
  return r;
}

}  // namespace session_store::db
