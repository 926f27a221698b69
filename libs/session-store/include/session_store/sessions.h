// Session rows: the whole list for the page, the page's change batches applied in one
// transaction, and the row writers shared with import and the legacy migration.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "session_store/db.h"
#include "session_store/error.h"
#include "session_store/model.h"
#include "session_store/store.h"

namespace session_store {

using model::EntryRecord;
using model::json;
using model::SessionRecord;

// One changed session as the page sends it.
struct SessionDelta {
  json meta;                               // the session object; its "timeline" is ignored
  std::vector<json> entries_upsert;        // entry objects to insert or update
  std::vector<std::string> entries_remove; // entry ids to delete
  std::optional<bool> has_timeline;        // none: not given
};

// A batch of changes: "sessions" and "deleteSessions".
struct Delta {
  std::vector<SessionDelta> sessions;
  std::vector<std::string> delete_sessions;
};

// Reads the "delta" argument (object or array form). The error is the reader's description
// of the first problem, for the text "invalid change: {}".
vq::Result<Delta, std::string> delta_from_json(const json& value);

// A stored session that cannot be read back (for example text that is not UTF-8).
struct UnreadableSession {
  std::string id;      // lossy where the stored id is not UTF-8
  std::string reason;  // the engine's or the reader's text
};

// Every session, newest first (ord descending, then created_at descending), with timelines.
// A row that cannot be read is left out and reported in `unreadable` rather than hiding every
// other session; only a failure of the database itself fails the listing.
vq::Result<json, StoreError> list_sessions_json(Store& store, std::vector<UnreadableSession>* unreadable = nullptr);

// The same list as JSON text, byte for byte what the tree above gives when written compactly,
// but written straight from the rows (the page's copy of a large history).
vq::Result<std::string, StoreError> list_sessions_text(Store& store, std::vector<UnreadableSession>* unreadable = nullptr);

// The same list in the tree writer's pretty form (an indent of two spaces per level, starting
// at `level`), between `before` and `after`: the export file's text, written straight from the
// rows. `count` gets the number of sessions written.
vq::Result<std::string, StoreError> list_sessions_pretty_text(Store& store, std::string_view before,
                                                              std::string_view after, int level, uint64_t* count,
                                                              std::vector<UnreadableSession>* unreadable = nullptr);

// Compact JSON text as the tree writer writes it, in its pretty form starting at `level`.
std::string indent_json_text(std::string_view compact, int level);

// The statements behind the list and the writers: every session in list order, one session's
// entries in stored order, and the upserts of a session row (ord as ?20, NULL for the next one)
// and of an entry row (seq as ?11).
extern const char* const kSelectSessions;
extern const char* const kSelectEntries;
extern const char* const kUpsertSession;
extern const char* const kUpsertEntry;

// Checks the whole batch, then writes it in one transaction: all or nothing.
vq::Result<void, StoreError> apply_delta(Store& store, const Delta& delta);

// The entries of one session in stored order.
db::SqlResult<std::vector<EntryRecord>> read_entries(db::Connection& conn, const std::string& session_id);
// Each entry of one session in stored order, read one row at a time.
db::SqlResult<void> for_each_entry(db::Connection& conn, const std::string& session_id,
                                   const std::function<void(EntryRecord&&)>& each);
// One row of "SELECT * FROM sessions ..." read by column name; without `timeline`, a session
// that has a timeline gets an empty one (its entries are not read).
db::SqlResult<SessionRecord> session_from_row(db::Connection& conn, db::Statement& row, bool timeline = true);
vq::Result<std::optional<SessionRecord>, StoreError> get_session(db::Connection& conn, const std::string& id);

// A new session gets `ord` (or one above the largest); an existing one keeps its ord and has
// every other column overwritten.
vq::Result<void, StoreError> upsert_session(db::Connection& conn, const SessionRecord& record,
                                            std::optional<int64_t> ord = std::nullopt);
// A new entry gets `seq` (or goes after the session's last entry); an existing one keeps its place.
vq::Result<void, StoreError> upsert_entry(db::Connection& conn, const std::string& session_id,
                                          const EntryRecord& entry, std::optional<int64_t> seq = std::nullopt);
// Writes the session with `ord` and replaces all of its entries by its timeline.
vq::Result<void, StoreError> replace_session(db::Connection& conn, const SessionRecord& record, int64_t ord);

// Long text members of a record (by their JSON names: "title", "answer", ...) that an import
// decoded where they stood in its file: written in place of the record's own, which are left
// empty. They live in the import's text.
struct TextsInPlace {
  std::vector<std::pair<std::string, std::string_view>> members;
  std::optional<std::string_view> find(std::string_view name) const;
  void set(const std::string& name, std::string_view text);
  void erase(std::string_view name);
  bool empty() const { return members.empty(); }
};

// get_session and replace_session for many sessions in a row, with their statements prepared
// once (on first use).
class SessionWriter {
 public:
  explicit SessionWriter(db::Connection& conn);
  vq::Result<std::optional<SessionRecord>, StoreError> get(const std::string& id);
  vq::Result<void, StoreError> replace(const SessionRecord& record, int64_t ord);
  // The session row with `ord`, its stored entries removed: its timeline follows through
  // add_entry.
  vq::Result<void, StoreError> write_head(const SessionRecord& record, int64_t ord,
                                          const TextsInPlace* in_place = nullptr);
  // Adds an entry unless the session holds one with its id already; true when it was added.
  vq::Result<bool, StoreError> add_entry(const std::string& session_id, const EntryRecord& entry, int64_t seq,
                                         const TextsInPlace* in_place = nullptr);

 private:
  vq::Result<void, StoreError> prepare();
  db::Connection& conn_;
  bool ready_ = false;
  db::Statement lookup_, up_session_, clear_, up_entry_, add_entry_;
};

}  // namespace session_store
