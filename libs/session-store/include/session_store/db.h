// A thin owner of SQLite connections and statements. Every value reaches SQL as a bound
// parameter; errors keep the engine's result code so damage can be told from other failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace session_store::db {

struct SqlError {
  int code = 0;          // extended result code; 0 for failures of this binding itself
  std::string message;   // the engine's (or this binding's) display text

  int primary() const { return code & 0xff; }
  // SQLITE_CORRUPT or SQLITE_NOTADB, extended codes included.
  bool is_damage() const;
};

template <class T>
using SqlResult = vq::Result<T, SqlError>;

// Text bound where it stands, not copied: it must live until the statement has run (run()
// then lets go of it).
struct TextView {
  std::string_view text;
};

// A value bound to one parameter: NULL, a signed integer or UTF-8 text (empty text stays text).
using Value = std::variant<std::monostate, int64_t, std::string, TextView>;
inline Value view(const std::string& s) { return TextView{s}; }
inline Value opt_view(const std::optional<std::string>& s) {
  if (!s) return std::monostate{};
  return TextView{*s};
}
inline Value null_value() { return std::monostate{}; }
template <class T>
Value opt(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return Value(*v);
}
inline Value opt(const std::optional<bool>& v) {
  if (!v) return std::monostate{};
  return Value(int64_t(*v ? 1 : 0));
}

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~Statement();
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_), repair_text_(o.repair_text_), views_(o.views_) {
    o.st_ = nullptr;
  }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int parameter_count() const;
  SqlResult<void> bind(int index, const Value& v);
  // Resets the statement and binds every parameter in order; the count must match.
  SqlResult<void> bind_all(std::initializer_list<Value> values);
  // true: a row is ready; false: done.
  SqlResult<bool> step();
  // Steps to the end, expecting no further rows to matter; text bound where it stands is let go.
  SqlResult<void> run();
  void reset();

  int column_count() const;
  int column_index(std::string_view name) const;  // -1 when missing
  std::string column_name(int i) const;
  bool is_null(int i) const;
  SqlResult<int64_t> get_int(int i) const;
  SqlResult<std::optional<int64_t>> get_opt_int(int i) const;
  SqlResult<std::string> get_text(int i) const;
  SqlResult<std::optional<std::string>> get_opt_text(int i) const;
  // The column's bytes as stored, unchecked; none for NULL.
  std::optional<std::string> get_raw_text(int i) const;
  // From now on text that is not UTF-8 is read with each byte that does not fit replaced by
  // U+FFFD instead of failing: for rows read back from a damaged file.
  void repair_text() { repair_text_ = true; }
  // For readers that take columns straight from the engine.
  sqlite3_stmt* handle() const { return st_; }

 private:
  SqlError type_error(int i) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  bool repair_text_ = false;
  bool views_ = false;  // text is bound where it stands
};

class Connection {
 public:
  Connection() = default;
  ~Connection() { close(); }
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens read-write, creating the file when missing; no internal mutex.
  static SqlResult<Connection> open(const std::filesystem::path& path);
  // Opens an existing file for reading only.
  static SqlResult<Connection> open_read_only(const std::filesystem::path& path);
  void close();
  // Closes without the checkpoint the last connection of a file in write-ahead-log mode makes:
  // a connection that must leave the file as it found it.
  void close_without_checkpoint();
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  SqlResult<Statement> prepare(std::string_view sql);
  // Runs a script of one or more statements without parameters.
  SqlResult<void> exec(const std::string& sql);
  SqlError last_error() const;

 private:
  static SqlResult<Connection> open_with(const std::filesystem::path& path, int flags);
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The text of "Query returned no rows": a single-row read found none.
extern const char* const kNoRows;
inline bool is_no_rows(const SqlError& e) { return e.code == 0 && e.message == kNoRows; }

// Runs a statement that yields one row and reads column 0 (integer or text).
SqlResult<int64_t> query_int(Connection& c, std::string_view sql, std::initializer_list<Value> params = {});
SqlResult<std::string> query_text(Connection& c, std::string_view sql, std::initializer_list<Value> params = {});

// "PRAGMA name=value" with the value as an SQL literal. Only the store's own constant
// setting names are passed here.
SqlResult<void> set_pragma(Connection& c, std::string_view name, const std::variant<std::string, bool, int64_t>& value);

// Transaction guard for the store's writers: "BEGIN IMMEDIATE" now, "ROLLBACK" on destruction
// unless committed. A deferred transaction that reads first cannot wait for another
// connection's write lock when it upgrades (the engine fails it at once with "database is
// locked"); taking the write lock at the start lets the busy timeout apply.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& c);
  Transaction(Transaction&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  SqlResult<void> commit();

 private:
  explicit Transaction(Connection* c) : c_(c) {}
  Connection* c_ = nullptr;
};

}  // namespace session_store::db
