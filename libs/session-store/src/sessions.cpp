/*
 * Stores sessions and their timeline entries in SQLite tables and reads them back as records, a
 * JSON tree or JSON text. Writes share two upsert statements, whether they come one row at a time,
 * through SessionWriter or as a delta, which is checked whole before its transaction begins.
 * Records are built by session_from_row, which fetches the entries when the has_timeline flag is
 * set. The text listings first try ListWriter, which copies columns straight into a TextOut, and
 * fall back to session_from_row for a row it declines, so both paths must give the same text. The
 * pretty listing passes each compact session through Indenter.
 */
#include "session_store/sessions.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>

#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "session_store/files.h"

namespace session_store {

// The place in the list is ?20. When it is NULL a new session gets the highest ord plus one, so 1
// in an empty table and 8 after 7. The conflict branch leaves ord out, so a session that already
// exists keeps its place even when an ord is given.
const char* const kUpsertSession =
    "INSERT INTO sessions (id, ord, kind, title, description, status, created_at, language, model, "
    "auto_generate, save_transcript, answer_prefs, instructions, started_at, ended_at, meeting_app, meeting_id, "
    "has_timeline, extra, updated_at) "
    "VALUES (?1, COALESCE(?20, (SELECT COALESCE(MAX(ord), 0) + 1 FROM sessions)), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
    "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, title = excluded.title, "
    "description = excluded.description, status = excluded.status, created_at = excluded.created_at, "
    "language = excluded.language, model = excluded.model, auto_generate = excluded.auto_generate, "
    "save_transcript = excluded.save_transcript, answer_prefs = excluded.answer_prefs, "
    "instructions = excluded.instructions, started_at = excluded.started_at, ended_at = excluded.ended_at, "
    "meeting_app = excluded.meeting_app, meeting_id = excluded.meeting_id, has_timeline = excluded.has_timeline, "
    "extra = excluded.extra, updated_at = excluded.updated_at";

// The position ?11 works like ord above but is counted within one session: its first entry gets
// seq 1. An update leaves seq alone, so an edited entry stays where it was in the timeline.
const char* const kUpsertEntry =
    "INSERT INTO entries (session_id, id, seq, at, kind, text, question, answer, source, reported, extra) "
    "VALUES (?1, ?2, COALESCE(?11, (SELECT COALESCE(MAX(seq), 0) + 1 FROM entries WHERE session_id = ?1)), "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(session_id, id) DO UPDATE SET at = excluded.at, kind = excluded.kind, text = excluded.text, "
    "question = excluded.question, answer = excluded.answer, source = excluded.source, "
    "reported = excluded.reported, extra = excluded.extra";

// Every column is selected, so readers of this statement look the columns up by name and do not
// depend on the table's column order.
const char* const kSelectSessions = "SELECT * FROM sessions ORDER BY ord DESC, created_at DESC";
// The readers of this statement use column positions 0 to 8, so a change to this list must be made
// in entry_from_row and in ListWriter::timeline as well.
const char* const kSelectEntries =
    "SELECT id, at, kind, text, question, answer, source, reported, extra FROM entries WHERE session_id = ?1 "
    "ORDER BY seq";

namespace {

// Anything without members is stored as exactly "{}", the text the readers compare against to skip
// the parser.
std::string extra_text(const json& extra) {
  if (!extra.is_object() || extra.empty()) return "{}";
  return model::compact_json(extra);
}

// The integer ord/seq is bound (NULL lets the statement pick the next one).
db::Value opt_int(std::optional<int64_t> v) { return db::opt(v); }

// The values stand in the order ?1 to ?20, which is not the column order: the update time is ?19
// and ord comes last. The has_timeline flag follows from whether the record has a timeline at all,
// so an empty but present timeline stores 1. The entries themselves are not written here.
db::SqlResult<void> bind_session(db::Statement& st, const SessionRecord& r, std::optional<int64_t> ord) {
  return st.bind_all({r.id, r.kind, r.title, r.description, r.status, r.created_at, r.language, r.model,
                      int64_t(r.auto_generate ? 1 : 0), int64_t(r.save_transcript ? 1 : 0),
                      model::compact_json(r.answer_prefs), r.instructions, db::opt(r.started_at),
                      db::opt(r.ended_at), db::opt(r.meeting_app), db::opt(r.meeting_id),
                      int64_t(r.timeline ? 1 : 0), extra_text(r.extra), now_ms(), opt_int(ord)});
}

// The values follow ?1 to ?11 of kUpsertEntry, with seq last. Absent optional fields are stored as
// NULL, which keeps them apart from empty text.
db::SqlResult<void> bind_entry(db::Statement& st, const std::string& sid, const EntryRecord& e,
                               std::optional<int64_t> seq) {
  return st.bind_all({sid, e.id, e.at, e.kind, db::opt(e.text), db::opt(e.question), db::opt(e.answer),
                      db::opt(e.source), db::opt(e.reported), extra_text(e.extra), opt_int(seq)});
}

// Parses a column text as one JSON object; anything else is an empty object.
json object_or_empty(std::string_view text) {
  if (text == "{}") return json::object();  // the common case needs no parser
  // The depth is checked before the parser sees the text, so text nested too deeply ends as an
  // empty object just like broken text.
  if (platform::json::depth_error(text)) return json::object();
  // The last argument turns exceptions off: a syntax error comes back as a discarded value, which
  // the next line tests for.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return json::object();
  return v;
}

// The answer preferences column: any JSON value; unreadable text counts as null.
json value_or_null(std::string_view text) {
  if (text == "null") return json();
  // Text nested too deeply is given the same discarded value a failed parse returns, so one test
  // covers both.
  json p = platform::json::depth_error(text) ? json(json::value_t::discarded) : json::parse(text, nullptr, false);
  return p.is_discarded() ? json() : std::move(p);
}

// Reads the row that a kSelectEntries statement stands on, by column position. The first column
// that cannot be read ends the work, and `extra` is tried before the others, so its error is the
// one reported when several are bad.
db::SqlResult<EntryRecord> entry_from_row(db::Statement& st) {
  EntryRecord e;
  auto extra = st.get_text(8);
  if (!extra) return vq::fail(extra.error());
  auto id = st.get_text(0);
  if (!id) return vq::fail(id.error());
  e.id = std::move(*id);
  auto at = st.get_int(1);
  if (!at) return vq::fail(at.error());
  e.at = *at;
  auto kind = st.get_text(2);
  if (!kind) return vq::fail(kind.error());
  e.kind = std::move(*kind);
  // The order here must match columns 3 to 6 of kSelectEntries: index 0 is column 3 (text) and
  // index 3 is column 6 (source).
  std::optional<std::string>* texts[] = {&e.text, &e.question, &e.answer, &e.source};
  for (int i = 0; i < 4; i++) {
    auto t = st.get_opt_text(3 + i);
    if (!t) return vq::fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto rep = st.get_opt_int(7);
  if (!rep) return vq::fail(rep.error());
  // NULL leaves the field unset, so it has three states: absent, false and true.
  if (*rep) e.reported = **rep != 0;
  e.extra = object_or_empty(*extra);
  return e;
}

// Turns a database error into the store's error for the functions that return no value.
vq::Result<void, StoreError> db_fail(const db::SqlError& e) { return vq::fail(database_error(e)); }

// Reads a list of strings for the delta reader.
vq::Result<std::vector<std::string>, std::string> string_list(const json& v, const char* what) {
  // A null is refused here like any other non-array, so callers that accept null as "not given"
  // test for it first.
  if (!v.is_array()) return vq::fail(std::string("invalid type: ") + v.type_name() + ", expected a sequence for " + what);
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string())
      return vq::fail(std::string("invalid type: ") + e.type_name() + ", expected a string in " + what);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Accepts a change either as an object or as an array by position: meta, entries to upsert,
// entries to remove, has-timeline flag. For a member other than meta, null means the same as
// absent. Unknown object members are ignored.
vq::Result<SessionDelta, std::string> session_delta_from_json(const json& v) {
  SessionDelta d;
  json meta, ups, rem, has;
  // Tells a missing meta from one that is present but null. The null passes here and is left to
  // model::session_from_json when the delta is applied.
  bool have_meta = false;
  if (v.is_object()) {
    if (auto it = v.find("meta"); it != v.end()) { meta = *it; have_meta = true; }
    if (auto it = v.find("entriesUpsert"); it != v.end()) ups = *it;
    if (auto it = v.find("entriesRemove"); it != v.end()) rem = *it;
    if (auto it = v.find("hasTimeline"); it != v.end()) has = *it;
  } else if (v.is_array()) {
    // Shorter arrays are fine, with the missing tail taken as absent. An empty array gets past
    // this line and then fails for want of meta.
    if (v.size() > 4) return vq::fail(std::string("invalid length ") + std::to_string(v.size()) + ", expected at most 4 elements in a session change");
    if (v.size() >= 1) { meta = v[0]; have_meta = true; }
    if (v.size() >= 2) ups = v[1];
    if (v.size() >= 3) rem = v[2];
    if (v.size() >= 4) has = v[3];
  } else {
    return vq::fail(std::string("invalid type: ") + v.type_name() + ", expected a session change");
  }
  if (!have_meta) return vq::fail(std::string("missing field `meta`"));
  d.meta = std::move(meta);
  if (!ups.is_null()) {
    if (!ups.is_array()) return vq::fail(std::string("invalid type: ") + ups.type_name() + ", expected a sequence for entriesUpsert");
    // The entries stay raw JSON for now; apply_delta converts and checks them before it writes.
    d.entries_upsert.assign(ups.begin(), ups.end());
  }
  if (!rem.is_null()) {
    auto r = string_list(rem, "entriesRemove");
    if (!r) return vq::fail(r.error());
    d.entries_remove = std::move(*r);
  }
  if (!has.is_null()) {
    if (!has.is_boolean()) return vq::fail(std::string("invalid type: ") + has.type_name() + ", expected a boolean for hasTimeline");
    // The field stays unset when no flag was sent. That matters to apply_delta: unset lets the
    // stored state decide, while false clears the stored entries.
    d.has_timeline = has.get<bool>();
  }
  return d;
}

}  // namespace

// Follows the same convention as a single session change: an object, or an array of at most two
// elements, with null counted as absent. An empty object or array gives a delta with nothing to
// do. The first bad part fails the whole delta, so no partial one is returned.
vq::Result<Delta, std::string> delta_from_json(const json& value) {
  Delta d;
  json sessions, deletes;
  if (value.is_object()) {
    if (auto it = value.find("sessions"); it != value.end()) sessions = *it;
    if (auto it = value.find("deleteSessions"); it != value.end()) deletes = *it;
  } else if (value.is_array()) {
    if (value.size() > 2) return vq::fail(std::string("invalid length ") + std::to_string(value.size()) + ", expected at most 2 elements in a change");
    if (value.size() >= 1) sessions = value[0];
    if (value.size() >= 2) deletes = value[1];
  } else {
    return vq::fail(std::string("invalid type: ") + value.type_name() + ", expected a change object");
  }
  if (!sessions.is_null()) {
    if (!sessions.is_array()) return vq::fail(std::string("invalid type: ") + sessions.type_name() + ", expected a sequence for sessions");
    for (const auto& s : sessions) {
      auto sd = session_delta_from_json(s);
      if (!sd) return vq::fail(sd.error());
      d.sessions.push_back(std::move(*sd));
    }
  }
  if (!deletes.is_null()) {
    auto r = string_list(deletes, "deleteSessions");
    if (!r) return vq::fail(r.error());
    d.delete_sessions = std::move(*r);
  }
  return d;
}

// Uses a statement of its own, so a caller standing on a row of the sessions table keeps that row
// while the entries are read. One bad entry fails the whole timeline. An unknown session gives an
// empty list, not an error.
db::SqlResult<std::vector<EntryRecord>> read_entries(db::Connection& conn, const std::string& session_id) {
  auto st = conn.prepare(kSelectEntries);
  if (!st) return vq::fail(st.error());
  if (auto b = st->bind_all({session_id}); !b) return vq::fail(b.error());
  std::vector<EntryRecord> out;
  out.reserve(64);
  for (;;) {
    auto row = st->step();
    if (!row) return vq::fail(row.error());
    if (!*row) break;
    auto e = entry_from_row(*st);
    if (!e) return vq::fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Builds a record from the row `st` stands on, without stepping or resetting it. A missing column
// is reported with code 0, which the listings take as a problem of the row, so they skip it where
// a real database error would stop them.
db::SqlResult<SessionRecord> session_from_row(db::Connection& conn, db::Statement& st) {
  auto col = [&](const char* name) { return st.column_index(name); };
  auto missing = [](const char* name) { return db::SqlError{0, std::string("Invalid column name: ") + name}; };
// A macro and not a lambda, because the return has to leave session_from_row itself.
#define VQ_COL(var, name)                            \
  int var = col(name);                               \
  if (var < 0) return vq::fail(missing(name));
  VQ_COL(c_id, "id") VQ_COL(c_has, "has_timeline") VQ_COL(c_extra, "extra") VQ_COL(c_prefs, "answer_prefs")
  VQ_COL(c_kind, "kind") VQ_COL(c_title, "title") VQ_COL(c_desc, "description") VQ_COL(c_status, "status")
  VQ_COL(c_created, "created_at") VQ_COL(c_lang, "language") VQ_COL(c_model, "model")
  VQ_COL(c_auto, "auto_generate") VQ_COL(c_save, "save_transcript") VQ_COL(c_instr, "instructions")
  VQ_COL(c_started, "started_at") VQ_COL(c_ended, "ended_at") VQ_COL(c_app, "meeting_app")
  VQ_COL(c_mid, "meeting_id")
#undef VQ_COL
  SessionRecord r;
  // Moves one required text column into `out`, or passes its error on so that the caller can
  // return it.
  auto text = [&](int c, std::string& out) -> db::SqlResult<void> {
    auto t = st.get_text(c);
    if (!t) return vq::fail(t.error());
    out = std::move(*t);
    return {};
  };
  db::SqlResult<void> ok;
  if (!(ok = text(c_id, r.id))) return vq::fail(ok.error());
  auto has = st.get_int(c_has);
  if (!has) return vq::fail(has.error());
  std::string extra, prefs;
  if (!(ok = text(c_extra, extra))) return vq::fail(ok.error());
  if (!(ok = text(c_prefs, prefs))) return vq::fail(ok.error());
  if (!(ok = text(c_kind, r.kind))) return vq::fail(ok.error());
  if (!(ok = text(c_title, r.title))) return vq::fail(ok.error());
  if (!(ok = text(c_desc, r.description))) return vq::fail(ok.error());
  if (!(ok = text(c_status, r.status))) return vq::fail(ok.error());
  auto created = st.get_int(c_created);
  if (!created) return vq::fail(created.error());
  r.created_at = *created;
  if (!(ok = text(c_lang, r.language))) return vq::fail(ok.error());
  if (!(ok = text(c_model, r.model))) return vq::fail(ok.error());
  auto a = st.get_int(c_auto);
  if (!a) return vq::fail(a.error());
  r.auto_generate = *a != 0;
  auto s = st.get_int(c_save);
  if (!s) return vq::fail(s.error());
  r.save_transcript = *s != 0;
  if (!(ok = text(c_instr, r.instructions))) return vq::fail(ok.error());
  // The nullable integer columns are read alike: each pair joins a column with the field it fills,
  // and NULL leaves the field empty.
  for (auto [c, field] : {std::pair{c_started, &r.started_at}, {c_ended, &r.ended_at}, {c_mid, &r.meeting_id}}) {
    auto v = st.get_opt_int(c);
    if (!v) return vq::fail(v.error());
    *field = *v;
  }
  auto app = st.get_opt_text(c_app);
  if (!app) return vq::fail(app.error());
  r.meeting_app = std::move(*app);

  // Neither JSON column can fail the row at this point: unreadable preferences become null, and
  // unreadable extra members an empty object.
  r.answer_prefs = value_or_null(prefs);
  r.extra = object_or_empty(extra);
  // The flag decides, not the presence of entry rows. A non-zero flag without any entries gives an
  // empty timeline, and a zero flag gives none and saves the second query.
  if (*has != 0) {
    auto entries = read_entries(conn, r.id);
    if (!entries) return vq::fail(entries.error());
    r.timeline = std::move(*entries);
  }
  return r;
}

// An unknown id is a success with an empty optional. Unlike the listings, this treats a row that
// cannot be read as an error, since there is no other row to go on with.
vq::Result<std::optional<SessionRecord>, StoreError> get_session(db::Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT * FROM sessions WHERE id = ?1");
  if (!st) return vq::fail(database_error(st.error()));
  if (auto b = st->bind_all({id}); !b) return vq::fail(database_error(b.error()));
  auto row = st->step();
  if (!row) return vq::fail(database_error(row.error()));
  if (!*row) return std::optional<SessionRecord>();
  auto r = session_from_row(conn, *st);
  if (!r) return vq::fail(database_error(r.error()));
  return std::optional<SessionRecord>(std::move(*r));
}

// Finds something to call a row that could not be read, where the id may be the broken column
// itself. It therefore avoids the strict reader and falls back to an empty string when there is no
// id column or no raw text.
std::string lossy_id(db::Statement& st) {
  const int c = st.column_index("id");
  auto raw = c < 0 ? std::optional<std::string>() : st.get_raw_text(c);
  return raw ? lossy_text(*raw) : std::string();
}

// Builds the whole list as a tree, in list order. A row that cannot be read is left out and
// reported through `unreadable`, so one bad session does not hide the others.
vq::Result<json, StoreError> list_sessions_json(Store& store, std::vector<UnreadableSession>* unreadable) {
  auto st = store.conn.prepare(kSelectSessions);
  if (!st) return vq::fail(database_error(st.error()));
  json out = json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return vq::fail(database_error(row.error()));
    if (!*row) break;
    auto r = session_from_row(store.conn, *st);
    if (!r) {
      // A non-zero code other than "no rows" means the database itself failed, so the listing
      // stops. Code 0, such as a missing column, concerns the row alone.
      if (r.error().code != 0 && !db::is_no_rows(r.error())) return vq::fail(database_error(r.error()));
      // A caller that passes null gets the same list, without word of the rows left out.
      if (unreadable) unreadable->push_back({lossy_id(*st), r.error().message});
      continue;
    }
    out.push_back(model::session_to_json(*r));
  }
  return out;
}

// ---- the list as text ----

namespace {

// A growing text written through a pointer: room for the worst case is made once per value,
// so the escaping loop needs no bounds checks of its own.
class TextOut {
 public:
  // The first size is a guess from the caller; the floor of 4096 covers a first listing, where
  // nothing is known yet.
  explicit TextOut(size_t expected) { grow(std::max<size_t>(expected, 4096)); }
  size_t size() const { return n_; }
  // Drops what was written after `n` but keeps the memory, which makes it cheap to take back a
  // half-written session.
  void truncate(size_t n) { n_ = n; }
  // Returns the place to write at, with at least `k` bytes behind it. The pointer lasts until the
  // next call that may grow the buffer, and nothing written through it counts until commit.
  char* room(size_t k) {
    // At least doubling keeps the number of copies low. With 4096 bytes, 4000 of them used and 200
    // asked for, the buffer grows to 8192 and not to 4200.
    if (s_.size() - n_ < k) grow(std::max(n_ + k, s_.size() * 2));
    return s_.data() + n_;
  }
  // `end` must lie in the current buffer, so no growth may happen between the room call it came
  // from and this one.
  void commit(char* end) { n_ = size_t(end - s_.data()); }
  // `v` must not point into this buffer, since making room can move the memory it refers to.
  void put(std::string_view v) {
    std::memcpy(room(v.size()), v.data(), v.size());
    n_ += v.size();
  }
  void put(char c) {
    *room(1) = c;
    n_++;
  }
  const char* data() const { return s_.data(); }
  // Cuts off the unused tail and gives the memory away without a copy. The object is finished
  // after this.
  std::string take() {
    s_.resize(n_);
    return std::move(s_);
  }

 private:
  // A text of many megabytes is fresh memory from the system each time; in huge pages it costs
  // a few hundred page faults instead of some ten thousand (where the system allows it).
  void grow(size_t n) {
    // Reserving comes first so that the advice reaches the memory before the resize below fills it
    // with zeros and so touches its pages.
    s_.reserve(n);
    if (n >= kHugeBuffer) {
      const uintptr_t page = uintptr_t(1) << 21;
      // The start is rounded up and the end down to 2 MiB, so that only whole huge pages inside
      // the buffer are named. A buffer at 3 MiB with a capacity of 10 MiB gives the range from 4
      // to 12 MiB.
      const uintptr_t from = (reinterpret_cast<uintptr_t>(s_.data()) + page - 1) & ~(page - 1);
      const uintptr_t to = (reinterpret_cast<uintptr_t>(s_.data()) + s_.capacity()) & ~(page - 1);
      // The result is dropped because this is a hint: if the system refuses, the buffer works the
      // same with ordinary pages.
      if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    // The string's size, not just its capacity, must cover the room handed out, since callers
    // write there through a plain pointer.
    s_.resize(n);
  }
  static constexpr size_t kHugeBuffer = size_t(8) << 20;

  std::string s_;
  size_t n_ = 0;
};

// Bytes a JSON string holds as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  // The range ends at 0x7F, so DEL counts as plain: JSON asks for escapes below 0x20 only. Bytes
  // from 0x80 up stay false and go through the UTF-8 check.
  for (int c = 0x20; c < 0x80; c++) t[size_t(c)] = c != '"' && c != '\\';
  return t;
}();

// True when none of the eight bytes needs attention (control, quote, backslash or non-ASCII).
inline bool plain_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // Taking 0x20 from a byte below it borrows and sets the top bit: 0x0A gives 0xEA, while 'A'
  // (0x41) gives 0x21. A borrow can also mark the byte above, but only when a lower byte is marked
  // already, so the answer for the whole word stays exact.
  const uint64_t control = (w - ones * 0x20) & ~w;
  // The exclusive or turns a byte equal to the one sought into zero, and the next line finds zero
  // bytes by the same borrow: 0x00 minus 1 gives 0xFF.
  const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
  const uint64_t quote = (q - ones) & ~q, backslash = (b - ones) & ~b;
  return ((control | quote | backslash | w) & highs) == 0;
}

// Writes the text as a JSON string with the tree writer's escapes (UTF-8 kept, the short
// escapes, other control characters as \u00xx) at `o`, which has room for 6 bytes per byte
// and the quotes; returns the end, or null when the text is not valid UTF-8.
char* string_at(char* o, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  *o++ = '"';
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      // Copying into a local word makes the read valid at any alignment.
      std::memcpy(&w, p + i, 8);
      // The word only tells that some byte needs care; the loop after this one walks to the exact
      // byte.
      if (!plain_word(w)) break;
      std::memcpy(o, p + i, 8);
      o += 8;
      i += 8;
    }
    while (i < n && kPlainByte[p[i]]) *o++ = char(p[i++]);
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      char32_t cp;
      const size_t len = platform::utf8::decode(s, i, cp);
      // The bytes already written lie past the committed size, so callers can give up here without
      // cleaning the buffer.
      if (len == 0) return nullptr;
      std::memcpy(o, p + i, len);
      o += len;
      i += len;
      continue;
    }
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\f': *o++ = 'f'; break;
      case '\n': *o++ = 'n'; break;
      case '\r': *o++ = 'r'; break;
      case '\t': *o++ = 't'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[c >> 4];
        *o++ = kHex[c & 15];
    }
    i++;
  }
  *o++ = '"';
  return o;
}

// The room `string_at` may need.
constexpr size_t string_room(std::string_view s) { return s.size() * 6 + 2; }

// N counts the closing zero of the literal, which is not copied: "at" with its quotes and colon is
// an array of 6, and 5 bytes are written. The caller must have made the room.
template <size_t N>
char* literal_at(char* o, const char (&text)[N]) {
  std::memcpy(o, text, N - 1);
  return o + N - 1;
}

// Twenty characters are enough for each 64-bit value; the longest, -9223372036854775808, takes
// exactly that many.
char* int_at(char* o, int64_t v) { return std::to_chars(o, o + 20, v).ptr; }

// On invalid UTF-8 the size stays as it was before the string, but a key written earlier remains,
// and the caller has to truncate it away.
bool put_string(TextOut& out, std::string_view s) {
  char* end = string_at(out.room(string_room(s)), s);
  if (!end) return false;
  out.commit(end);
  return true;
}

void put_int(TextOut& out, int64_t v) {
  char* o = out.room(24);
  out.commit(std::to_chars(o, o + 24, v).ptr);
}

// A column's text when it is stored as text. Nothing is converted, so a reader that comes
// after still sees the stored type.
bool text_column(sqlite3_stmt* st, int c, std::string_view& out) {
  if (sqlite3_column_type(st, c) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  // The length is asked for after the text, so that it counts the bytes of the UTF-8 form just
  // fetched.
  out = p ? std::string_view(p, size_t(sqlite3_column_bytes(st, c))) : std::string_view();
  return true;
}

// NULL or text.
bool opt_text_column(sqlite3_stmt* st, int c, std::optional<std::string_view>& out) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  std::string_view v;
  if (!text_column(st, c, v)) return false;
  out = v;
  return true;
}

// NULL and other stored types are refused and not converted; the row then goes to the tree reader,
// which decides what to make of it.
bool int_column(sqlite3_stmt* st, int c, int64_t& out) {
  if (sqlite3_column_type(st, c) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(st, c);
  return true;
}

bool opt_int_column(sqlite3_stmt* st, int c, std::optional<int64_t>& out) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  int64_t v;
  if (!int_column(st, c, v)) return false;
  out = v;
  return true;
}

// One shared object that lives as long as the program, so pointers to it stay good across rows.
const json& empty_object() {
  static const json e = json::object();
  return e;
}

// A column holding a JSON object (extra): "{}" needs no parser; other text must be UTF-8 as
// every text column must. `parsed` holds what `out` points to when it is not the empty object.
bool extra_column(sqlite3_stmt* st, int c, json& parsed, const json*& out) {
  std::string_view v;
  if (!text_column(st, c, v)) return false;
  if (v == "{}") {
    out = &empty_object();
    return true;
  }
  // Checked here because object_or_empty would turn such text into an empty object without a word,
  // where the row should go to the tree reader.
  if (!platform::utf8::valid(v)) return false;
  parsed = object_or_empty(v);
  out = &parsed;
  return true;
}

// One member of an object as a row gives it; `key` is written as it stands ("\"at\":").
struct Member {
  enum Kind { kText, kInt, kBool, kValue, kTimeline };
  std::string_view key;
  Kind kind = kText;
  std::string_view text = {};
  int64_t number = 0;
  // Borrowed like the two views above: what they point to must outlive the put_object call.
  const json* value = nullptr;
  // Cuts off the opening quote and the closing quote with its colon: a key of 5 bytes for "at"
  // leaves the 2 in the middle.
  std::string_view name() const { return key.substr(1, key.size() - 3); }
};

// What writing one session came to.
enum class Written { ok, slow, failed };

// The key goes out before the value is known to be good, so a result other than `ok` leaves a
// dangling key behind. `timeline` is called for a kTimeline member alone and writes the value
// itself.
template <class Timeline>
Written put_member(TextOut& out, const Member& m, Timeline& timeline) {
  out.put(m.key);
  switch (m.kind) {
    case Member::kText:
      if (!put_string(out, m.text)) return Written::slow;
      break;
    case Member::kInt: put_int(out, m.number); break;
    case Member::kBool: out.put(m.number ? std::string_view("true") : std::string_view("false")); break;
    case Member::kValue: out.put(m.value->dump()); break;
    case Member::kTimeline: return timeline();
  }
  return Written::ok;
}

// Writes an object of members given in ascending key order, merged with the stored extra
// members (already in key order); a known member is never replaced, as in the tree writer.
template <class Timeline>
Written put_object(TextOut& out, const Member* members, size_t n, const json& extra, Timeline&& timeline) {
  out.put('{');
  // With no stored extra members there is nothing to merge, so no key needs comparing.
  if (extra.empty()) {
    for (size_t k = 0; k < n; k++) {
      if (k) out.put(',');
      if (Written w = put_member(out, members[k], timeline); w != Written::ok) return w;
    }
    out.put('}');
    return Written::ok;
  }
  bool first = true;
  auto ex = extra.begin();
  const auto ex_end = extra.end();
  size_t k = 0;
  // Merges two sorted lists. With members id and title and extra members color and id, it writes
  // color, skips the stored id, then writes id and title. It ends when both lists are used up.
  while (k < n || ex != ex_end) {
    // Equal names are settled before the comma is written; skipping the stored member any later
    // would leave two commas in a row.
    if (ex != ex_end && k < n && ex.key() == members[k].name()) {
      ++ex;
      continue;
    }
    if (!first) out.put(',');
    first = false;
    // Reached with unequal names, so a plain comparison picks the smaller, and the known members
    // also go last or first correctly when either list has run out.
    if (ex != ex_end && (k == n || std::string_view(ex.key()) < members[k].name())) {
      put_string(out, ex.key());
      out.put(':');
      out.put(ex.value().dump());
      ++ex;
      continue;
    }
    if (Written w = put_member(out, members[k++], timeline); w != Written::ok) return w;
  }
  out.put('}');
  return Written::ok;
}

// The columns of the sessions statement by name; -1 where one is missing.
struct SessionColumns {
  // ListWriter's constructor fills these by position, so both lists must keep the same order. They
  // are all integers, and a swap would compile and put values under the wrong keys.
  int id, has, extra, prefs, kind, title, desc, status, created, lang, model, autogen, save, instr, started, ended,
      app, mid;
  bool complete() const {
    for (int c : {id, has, extra, prefs, kind, title, desc, status, created, lang, model, autogen, save, instr, started,
                  ended, app, mid})
      if (c < 0) return false;
    return true;
  }
};

// Writes session rows as JSON text without building records. It looks the column positions up once
// per listing and reuses one entries statement for each timeline. Both statements are held by
// reference and must outlive the writer.
class ListWriter {
 public:
  ListWriter(db::Statement& sessions, db::Statement& entries) : sessions_(sessions), entries_(entries) {
    auto c = [&](const char* name) { return sessions.column_index(name); };
    cols_ = {c("id"),         c("has_timeline"), c("extra"),        c("answer_prefs"), c("kind"),
             c("title"),      c("description"),  c("status"),       c("created_at"),   c("language"),
             c("model"),      c("auto_generate"), c("save_transcript"), c("instructions"), c("started_at"),
             c("ended_at"),   c("meeting_app"),  c("meeting_id")};
  }

  // Writes the session the sessions statement stands on. `slow` asks for the tree reader,
  // which gives the same text or tells why the row cannot be read.
  Written session(TextOut& out) {
    // The tree reader finds the same gap and names the missing column, so nothing is reported from
    // here.
    if (!cols_.complete()) return Written::slow;
    sqlite3_stmt* st = sessions_.handle();
    const SessionColumns& c = cols_;
    std::string_view id, kind, title, desc, status, lang, model, instr, prefs_text;
    std::optional<std::string_view> app;
    int64_t has, created, autogen, save;
    std::optional<int64_t> started, ended, mid;
    json extra_value;
    const json* extra = nullptr;
    // Every column is fetched before any text is written, and the first one with an unexpected
    // type ends the attempt. The views stay valid because the sessions statement is not stepped
    // until this session is done.
    if (!text_column(st, c.id, id) || !int_column(st, c.has, has) || !extra_column(st, c.extra, extra_value, extra) ||
        !text_column(st, c.prefs, prefs_text) || !text_column(st, c.kind, kind) || !text_column(st, c.title, title) ||
        !text_column(st, c.desc, desc) || !text_column(st, c.status, status) || !int_column(st, c.created, created) ||
        !text_column(st, c.lang, lang) || !text_column(st, c.model, model) || !int_column(st, c.autogen, autogen) ||
        !int_column(st, c.save, save) || !text_column(st, c.instr, instr) || !opt_int_column(st, c.started, started) ||
        !opt_int_column(st, c.ended, ended) || !opt_int_column(st, c.mid, mid) || !opt_text_column(st, c.app, app))
      return Written::slow;
    // value_or_null would turn such text into null silently; the tree reader must decide about it
    // instead.
    if (!platform::utf8::valid(prefs_text)) return Written::slow;
    const json prefs = value_or_null(prefs_text);

    // Seventeen is the most that can be added below, with each optional member present.
    std::array<Member, 17> m;
    size_t n = 0;
    auto text = [&](std::string_view key, std::string_view v) { m[n++] = Member{key, Member::kText, v}; };
    auto number = [&](std::string_view key, int64_t v) { m[n++] = Member{key, Member::kInt, {}, v}; };
    auto flag = [&](std::string_view key, int64_t v) { m[n++] = Member{key, Member::kBool, {}, v != 0}; };
    // From here on members must be added in ascending byte order of their keys, since put_object
    // merges without sorting. A new member has to go in at its sorted place, and the array above
    // has to grow with it.
    m[n++] = Member{"\"answerPrefs\":", Member::kValue, {}, 0, &prefs};
    flag("\"autoGenerate\":", autogen);
    number("\"createdAt\":", created);
    text("\"description\":", desc);
    if (ended) number("\"endedAt\":", *ended);
    text("\"id\":", id);
    text("\"instructions\":", instr);
    text("\"language\":", lang);
    if (app) text("\"meetingApp\":", *app);
    if (mid) number("\"meetingId\":", *mid);
    text("\"model\":", model);
    flag("\"saveTranscript\":", save);
    if (started) number("\"startedAt\":", *started);
    text("\"status\":", status);
    // The flag alone decides: without it the key is left out, and with it a session that has no
    // entries gets an empty array.
    if (has != 0) m[n++] = Member{"\"timeline\":", Member::kTimeline};
    text("\"title\":", title);
    // The kind column appears as "type" in the JSON, which is why it sorts last.
    text("\"type\":", kind);
    return put_object(out, m.data(), n, *extra, [&] { return timeline(out, id); });
  }

  StoreError error;  // set when writing failed

 private:
  // Writes the entries as an array in seq order, called by put_object when it reaches the timeline
  // key. It has to match what the tree reader and tree writer would give.
  Written timeline(TextOut& out, std::string_view session_id) {
    sqlite3_stmt* st = entries_.handle();
    // SQLite refuses to bind a parameter while a statement is in the middle of its rows.
    sqlite3_reset(st);
    // SQLITE_STATIC means SQLite keeps the pointer without a copy. The id lies in the current
    // sessions row, which stays put until this timeline is written. An empty view may hold a null
    // pointer, which would bind NULL, hence the empty literal.
    sqlite3_bind_text64(st, 1, session_id.empty() ? "" : session_id.data(), session_id.size(), SQLITE_STATIC,
                        SQLITE_UTF8);
    // Resets the statement on each way out, early returns included, so it is not left standing on
    // a row after the session id it was bound to is gone.
    struct Done {
      sqlite3_stmt* st;
      ~Done() { sqlite3_reset(st); }
    } done{st};
    out.put('[');
    bool first = true;
    json extra_value;
    // put_object wants a timeline writer, but no entry member is of that kind, so this is not
    // called.
    auto no_timeline = [] { return Written::ok; };
    for (;;) {
      auto row = entries_.step();
      if (!row) {
        error = database_error(row.error());
        return Written::failed;
      }
      if (!*row) break;
      std::string_view id, kind;
      std::optional<std::string_view> text, question, answer, source;
      int64_t at;
      std::optional<int64_t> reported;
      const json* extra = nullptr;
      if (!text_column(st, 0, id) || !int_column(st, 1, at) || !text_column(st, 2, kind) ||
          !opt_text_column(st, 3, text) || !opt_text_column(st, 4, question) || !opt_text_column(st, 5, answer) ||
          !opt_text_column(st, 6, source) || !opt_int_column(st, 7, reported) ||
          !extra_column(st, 8, extra_value, extra))
        return Written::slow;
      if (!first) out.put(',');
      first = false;
      if (extra->empty()) {
        // The common entry, in key order without a merge, with room made once.
        auto room = [](const std::optional<std::string_view>& v) { return v ? string_room(*v) + 12 : 0; };
        // Each string may need six times its length and two quotes. The 12 added per optional text
        // covers the longest key, question, with its comma, quotes and colon. The fixed parts take
        // at most 58 of the 64: braces 2, at 5 with 20 digits, id 6, kind 8, reported 17.
        char* o = out.room(string_room(id) + string_room(kind) + room(answer) + room(question) + room(source) +
                           room(text) + 64);
        *o++ = '{';
        // The one optional key that sorts before "at". It brings its own trailing comma, while the
        // later ones lead with a comma, since "at" is there in each entry.
        if (answer) {
          o = literal_at(o, "\"answer\":");
          if (!(o = string_at(o, *answer))) return Written::slow;
          *o++ = ',';
        }
        o = int_at(literal_at(o, "\"at\":"), at);
        if (!(o = string_at(literal_at(o, ",\"id\":"), id))) return Written::slow;
        if (!(o = string_at(literal_at(o, ",\"kind\":"), kind))) return Written::slow;
        if (question && !(o = string_at(literal_at(o, ",\"question\":"), *question))) return Written::slow;
        if (reported) o = *reported != 0 ? literal_at(o, ",\"reported\":true") : literal_at(o, ",\"reported\":false");
        if (source && !(o = string_at(literal_at(o, ",\"source\":"), *source))) return Written::slow;
        if (text && !(o = string_at(literal_at(o, ",\"text\":"), *text))) return Written::slow;
        *o++ = '}';
        // The entry counts only now, so the returns above leave no part of it in the output.
        out.commit(o);
        continue;
      }
      // Eight is the most an entry can have: three fixed members and five optional ones.
      std::array<Member, 8> m;
      size_t n = 0;
      if (answer) m[n++] = Member{"\"answer\":", Member::kText, *answer};
      m[n++] = Member{"\"at\":", Member::kInt, {}, at};
      m[n++] = Member{"\"id\":", Member::kText, id};
      m[n++] = Member{"\"kind\":", Member::kText, kind};
      if (question) m[n++] = Member{"\"question\":", Member::kText, *question};
      if (reported) m[n++] = Member{"\"reported\":", Member::kBool, {}, *reported != 0};
      if (source) m[n++] = Member{"\"source\":", Member::kText, *source};
      if (text) m[n++] = Member{"\"text\":", Member::kText, *text};
      if (Written w = put_object(out, m.data(), n, *extra, no_timeline); w != Written::ok) return w;
    }
    out.put(']');
    return Written::ok;
  }

  db::Statement& sessions_;
  db::Statement& entries_;
  SessionColumns cols_;
};

// The last listing's size: the next one makes about that much room at once.
std::atomic<size_t> last_list_bytes{0};
// Kept apart from the compact size, since the indented text of the same sessions is longer.
std::atomic<size_t> last_pretty_bytes{0};

// Writes every readable session in list order at the end of `out` as its compact text (a comma
// before each but the first when `separate`), calling `each(start)` once each is written, with
// its offset in `out`.
template <class Each>
vq::Result<void, StoreError> write_sessions(Store& store, std::vector<UnreadableSession>* unreadable, TextOut& out,
                                            bool separate, Each each) {
  auto sessions = store.conn.prepare(kSelectSessions);
  if (!sessions) return vq::fail(database_error(sessions.error()));
  // Prepared once and bound again for each session, which saves compiling the statement per
  // timeline.
  auto entries = store.conn.prepare(kSelectEntries);
  if (!entries) return vq::fail(database_error(entries.error()));
  ListWriter writer(*sessions, *entries);
  bool first = true;
  for (;;) {
    auto row = sessions->step();
    if (!row) return vq::fail(database_error(row.error()));
    if (!*row) break;
    // `start` lies before the comma and `body` after it: the first is where a failed attempt is
    // cut off, the second is what the callback gets.
    const size_t start = out.size();
    if (!first && separate) out.put(',');
    const size_t body = out.size();
    Written w = writer.session(out);
    if (w == Written::failed) return vq::fail(writer.error);
    if (w == Written::slow) {
      // Something out of the ordinary: the tree reader writes it or says why it cannot.
      out.truncate(start);
      // The sessions statement has not moved, so the tree reader sees the same row the fast
      // attempt gave up on.
      auto r = session_from_row(store.conn, *sessions);
      if (!r) {
        // The same rule as in list_sessions_json, so both listings skip the same rows and stop for
        // the same errors.
        if (r.error().code != 0 && !db::is_no_rows(r.error())) return vq::fail(database_error(r.error()));
        if (unreadable) unreadable->push_back({lossy_id(*sessions), r.error().message});
        // `first` is left as it is, so when the opening row is skipped the next one still goes out
        // without a comma in front.
        continue;
      }
      // The truncation took the earlier comma too, so it is written again.
      if (!first && separate) out.put(',');
      out.put(model::session_to_json(*r).dump());
    }
    first = false;
    // The callback may empty `out`, as the pretty listing does; both offsets are taken afresh for
    // the next row.
    each(body);
  }
  return {};
}

// Compact JSON text (as the tree writer writes it) in the tree writer's pretty form: an indent
// of two spaces per level, starting at `level`. First measured, then written with no further
// checks: the text is one session, still in the cache.
class Indenter {
 public:
  explicit Indenter(int level) : base_(level) {}

  // Runs the same walk as write, counting instead of copying, so the two cannot disagree. At level
  // 0 the 7 bytes {"a":1} come to 12: three lines with two line breaks, two spaces of indent and
  // one after the colon.
  size_t measure(std::string_view compact) const {
    size_t n = 0;
    walk(compact, [&](const char*, size_t len) { n += len; }, [&](char) { n++; }, [&](int level) { n += 1 + 2 * size_t(level); });
    return n;
  }

  // `o` must have at least the bytes that measure gives for the same text, as nothing is checked
  // here. Returns the end of what was written.
  char* write(char* o, std::string_view compact) const {
    walk(
        compact,
        [&](const char* p, size_t len) {
          std::memcpy(o, p, len);
          o += len;
        },
        [&](char c) { *o++ = c; },
        [&](int level) {
          *o++ = '\n';
          std::memset(o, ' ', 2 * size_t(level));
          o += 2 * size_t(level);
        });
    return o;
  }

 private:
  // Splits the text into stretches to copy, single characters and line breaks, and leaves it to
  // the three callbacks to count or write them. It expects compact JSON: spaces between tokens
  // would be copied along.
  template <class Copy, class Put, class Newline>
  void walk(std::string_view compact, Copy copy, Put put, Newline newline) const {
    const char* p = compact.data();
    const char* const end = p + compact.size();
    int level = base_;
    while (p < end) {
      const char* run = p;
      // Numbers, literals and strings go as they are; only the punctuation between them changes.
      while (p < end && *p != '"' && *p != '{' && *p != '[' && *p != '}' && *p != ']' && *p != ',' && *p != ':') p++;
      if (p > run) copy(run, size_t(p - run));
      if (p == end) break;
      switch (*p) {
        case '"': {
          const char* q = p + 1;
          for (;;) {  // the closing quote: one not escaped by an odd run of backslashes
            q = static_cast<const char*>(std::memchr(q, '"', size_t(end - q)));
            // Without a closing quote the rest of the text is taken as the string, so the walk
            // ends instead of running past the end.
            if (!q) {
              q = end - 1;
              break;
            }
            // Counts the backslashes right before the quote. One means the quote is escaped and
            // the search goes on; two are an escaped backslash, so the quote closes the string.
            const char* b = q;
            while (b > p + 1 && b[-1] == '\\') b--;
            if ((q - b) % 2 == 0) break;
            q++;
          }
          copy(p, size_t(q - p) + 1);
          p = q + 1;
          continue;
        }
        case '{':
        case '[':
          // An empty object or array stays together as {} or [] and leaves the level alone.
          if (p + 1 < end && (p[1] == '}' || p[1] == ']')) {
            copy(p, 2);
            p += 2;
            continue;
          }
          put(*p);
          // The level goes up before the break so that the contents sit one step deeper; for a
          // closing bracket it goes down first, which lines it up with the line that opened it.
          newline(++level);
          break;
        case '}':
        case ']':
          newline(--level);
          put(*p);
          break;
        case ',':
          put(',');
          newline(level);
          break;
        default:  // ':'
          put(':');
          put(' ');
      }
      p++;
    }
  }

  int base_;
};

}  // namespace

vq::Result<std::string, StoreError> list_sessions_text(Store& store, std::vector<UnreadableSession>* unreadable) {
  // Relaxed order is enough: a stale size, or the zero before any listing, only changes how much
  // memory is asked for first.
  const size_t expected = last_list_bytes.load(std::memory_order_relaxed);
  // A sixteenth more leaves space for growth since the last listing: after 16 MB the buffer starts
  // at 17 MB.
  TextOut out(expected + expected / 16);
  out.put('[');
  // On an error the partial text is dropped and the remembered size keeps its last good value.
  if (auto r = write_sessions(store, unreadable, out, true, [](size_t) {}); !r) return vq::fail(r.error());
  out.put(']');
  last_list_bytes.store(out.size(), std::memory_order_relaxed);
  return out.take();
}

// `level` is the depth of the place the text will be put in. The first line gets no indent of its
// own; at level 1 the members of an object get four spaces and its closing brace two.
std::string indent_json_text(std::string_view compact, int level) {
  const Indenter indent(level);
  std::string out(indent.measure(compact), '\0');
  indent.write(out.data(), compact);
  return out;
}

// Puts the indented list between `before` and `after`, which are copied as they are. `level` is
// the depth of the line the opening bracket stands on.
vq::Result<std::string, StoreError> list_sessions_pretty_text(Store& store, std::string_view before,
                                                              std::string_view after, int level, uint64_t* count,
                                                              std::vector<UnreadableSession>* unreadable) {
  const size_t expected = last_pretty_bytes.load(std::memory_order_relaxed);
  TextOut out(expected + expected / 16);
  out.put(before);
  TextOut one(1 << 16);  // each session's compact text, in turn
  // The sessions stand one step deeper than the array that holds them.
  const Indenter indent(level + 1);
  uint64_t n = 0;
  out.put('[');
  // No commas are asked for, since `one` holds a single session at a time and the separators
  // belong in `out`.
  auto r = write_sessions(store, unreadable, one, false, [&](size_t start) {
    const std::string_view compact(one.data() + start, one.size() - start);
    const size_t room = indent.measure(compact);
    // Beyond the measured text this covers a comma, a line break and the indent of the first line,
    // which Indenter does not write.
    char* o = out.room(room + 2 + 2 * size_t(level + 1));
    // Tests and counts in one step: the first session sees 0 and gets no comma.
    if (n++) *o++ = ',';
    *o++ = '\n';
    std::memset(o, ' ', 2 * size_t(level + 1));
    o += 2 * size_t(level + 1);
    out.commit(indent.write(o, compact));
    // Emptied for the next session, so this buffer grows to the largest single session and not to
    // the whole list.
    one.truncate(0);
  });
  if (!r) return vq::fail(r.error());
  // With no sessions the closing bracket follows the opening one directly, which gives [].
  if (n) {
    out.put('\n');
    out.put(std::string(2 * size_t(level), ' '));
  }
  out.put(']');
  out.put(after);
  // Set only on success; after an error the caller's value is untouched.
  if (count) *count = n;
  last_pretty_bytes.store(out.size(), std::memory_order_relaxed);
  return out.take();
}

// Writes the session row alone. A timeline in the record sets the has_timeline flag, but its
// entries have to be written separately. Without an ord a new session goes to the top of the list.
vq::Result<void, StoreError> upsert_session(db::Connection& conn, const SessionRecord& record,
                                            std::optional<int64_t> ord) {
  auto st = conn.prepare(kUpsertSession);
  if (!st) return db_fail(st.error());
  if (auto b = bind_session(*st, record, ord); !b) return db_fail(b.error());
  if (auto r = st->run(); !r) return db_fail(r.error());
  return {};
}

// Adds or updates one entry and does not touch the session row, so the has_timeline flag stays as
// it was.
vq::Result<void, StoreError> upsert_entry(db::Connection& conn, const std::string& session_id,
                                          const EntryRecord& entry, std::optional<int64_t> seq) {
  auto st = conn.prepare(kUpsertEntry);
  if (!st) return db_fail(st.error());
  if (auto b = bind_entry(*st, session_id, entry, seq); !b) return db_fail(b.error());
  if (auto r = st->run(); !r) return db_fail(r.error());
  return {};
}

// Only keeps the connection, which must outlive the writer; the statements are prepared at first
// use.
SessionWriter::SessionWriter(db::Connection& conn) : conn_(conn) {}

// Called at the start of get and replace, and does its work once. The members are filled only when
// all four statements compiled, so a failure leaves the writer as it was and the next call tries
// again.
vq::Result<void, StoreError> SessionWriter::prepare() {
  if (ready_) return {};
  auto lookup = conn_.prepare("SELECT * FROM sessions WHERE id = ?1");
  auto up_session = conn_.prepare(kUpsertSession);
  auto clear = conn_.prepare("DELETE FROM entries WHERE session_id = ?1");
  auto up_entry = conn_.prepare(kUpsertEntry);
  for (auto* st : {&lookup, &up_session, &clear, &up_entry})
    if (!*st) return db_fail(st->error());
  lookup_ = std::move(*lookup);
  up_session_ = std::move(*up_session);
  clear_ = std::move(*clear);
  up_entry_ = std::move(*up_entry);
  ready_ = true;
  return {};
}

vq::Result<std::optional<SessionRecord>, StoreError> SessionWriter::get(const std::string& id) {
  if (auto r = prepare(); !r) return vq::fail(r.error());
  if (auto b = lookup_.bind_all({id}); !b) return vq::fail(database_error(b.error()));
  auto row = lookup_.step();
  if (!row) return vq::fail(database_error(row.error()));
  std::optional<SessionRecord> out;
  if (*row) {
    auto r = session_from_row(conn_, lookup_);
    if (!r) {
      // Reset before leaving, as on the normal way out below, so the statement does not stay on
      // its row and can be bound again by the next call.
      lookup_.reset();
      return vq::fail(database_error(r.error()));
    }
    out = std::move(*r);
  }
  lookup_.reset();
  return out;
}

// Makes the stored session match the record: row first, then the old entries out, then the new
// ones in. No transaction is begun here, so a caller that needs the steps to stand or fall
// together must hold one. `ord` counts for a new session only, as the upsert keeps the place of an
// existing one.
vq::Result<void, StoreError> SessionWriter::replace(const SessionRecord& record, int64_t ord) {
  if (auto r = prepare(); !r) return r;
  if (auto b = bind_session(up_session_, record, ord); !b) return db_fail(b.error());
  if (auto r = up_session_.run(); !r) return db_fail(r.error());
  if (auto b = clear_.bind_all({record.id}); !b) return db_fail(b.error());
  if (auto r = clear_.run(); !r) return db_fail(r.error());
  // A record without a timeline ends here, with its old entries already deleted.
  if (record.timeline) {
    int64_t seq = 1;
    for (const auto& e : *record.timeline) {
      // Numbers the entries from 1 in record order. An id that occurs twice becomes an update of
      // the first: for a, b, a the entry a keeps seq 1 but has the later content.
      if (auto b = bind_entry(up_entry_, record.id, e, seq++); !b) return db_fail(b.error());
      if (auto r = up_entry_.run(); !r) return db_fail(r.error());
    }
  }
  return {};
}

// Prepares its statements for this one call; for many sessions in a row a single SessionWriter
// saves that work.
vq::Result<void, StoreError> replace_session(db::Connection& conn, const SessionRecord& record, int64_t ord) {
  SessionWriter writer(conn);
  return writer.replace(record, ord);
}

// Applies a delta as a whole: invalid input is refused before the transaction begins, and a
// database error on the way returns before the commit. Within a session the order is row,
// clearing, removals, then upserts; the session deletions come after all sessions.
vq::Result<void, StoreError> apply_delta(Store& store, const Delta& delta) {
  struct Checked {
    SessionRecord record;
    std::vector<EntryRecord> entries;
    // Points into the caller's delta, which stays in place for the whole call.
    const SessionDelta* source;
  };
  // Every part of the batch is checked before anything is written.
  std::vector<Checked> checked;
  checked.reserve(delta.sessions.size());
  for (const auto& sd : delta.sessions) {
    json meta = sd.meta;
    // Works on a copy, as the delta is const. A timeline inside meta is dropped, so entries come
    // in through entries_upsert alone.
    if (meta.is_object()) meta.erase("timeline");
    auto rec = model::session_from_json(meta);
    if (!rec) return vq::fail(StoreError::invalid(rec.error()));
    Checked c{std::move(*rec), {}, &sd};
    for (const auto& ej : sd.entries_upsert) {
      auto e = model::entry_from_json(ej);
      if (!e) return vq::fail(StoreError::invalid(e.error()));
      c.entries.push_back(std::move(*e));
    }
    for (const auto& id : sd.entries_remove)
      if (!model::is_valid_id(id)) return vq::fail(StoreError::invalid("an entry id to remove is not valid"));
    checked.push_back(std::move(c));
  }
  for (const auto& id : delta.delete_sessions)
    if (!model::is_valid_id(id)) return vq::fail(StoreError::invalid("a session id to delete is not valid"));

  db::Connection& conn = store.conn;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return db_fail(tx.error());
  {
    // The statements live in this inner block so that they are gone before the commit runs.
    auto flag = conn.prepare("SELECT has_timeline FROM sessions WHERE id = ?1");
    auto up_session = conn.prepare(kUpsertSession);
    auto up_entry = conn.prepare(kUpsertEntry);
    auto clear = conn.prepare("DELETE FROM entries WHERE session_id = ?1");
    auto remove = conn.prepare("DELETE FROM entries WHERE session_id = ?1 AND id = ?2");
    auto drop = conn.prepare("DELETE FROM sessions WHERE id = ?1");
    for (auto* st : {&flag, &up_session, &up_entry, &clear, &remove, &drop})
      if (!*st) return db_fail(st->error());

    for (auto& c : checked) {
      const SessionDelta& sd = *c.source;
      if (auto b = flag->bind_all({c.record.id}); !b) return db_fail(b.error());
      auto row = flag->step();
      if (!row) return db_fail(row.error());
      // Stays empty for a session not stored yet, which the decision below treats like a stored
      // flag of 0.
      std::optional<int64_t> stored;
      if (*row) {
        auto v = flag->get_int(0);
        if (!v) return db_fail(v.error());
        stored = *v;
      }
      flag->reset();

      // Given: as the page says. Not given: a stored transcript is kept, and entries sent for a
      // session without one start it.
      bool keeps = sd.has_timeline ? *sd.has_timeline : ((stored && *stored != 0) || !c.entries.empty());
      // An empty timeline is enough here: bind_session only looks at whether one is present to set
      // the flag. The entries are written one by one further down.
      if (keeps) c.record.timeline = std::vector<EntryRecord>();
      else c.record.timeline.reset();

      // Without an ord, a new session goes to the top of the list and a known one keeps its place.
      if (auto b = bind_session(*up_session, c.record, std::nullopt); !b) return db_fail(b.error());
      if (auto r = up_session->run(); !r) return db_fail(r.error());

      // Only an explicit false clears the stored entries; a flag that was not sent leaves them
      // alone.
      if (sd.has_timeline && !*sd.has_timeline) {
        if (auto b = clear->bind_all({c.record.id}); !b) return db_fail(b.error());
        if (auto r = clear->run(); !r) return db_fail(r.error());
      }
      // Removals come before the upserts, so an id in both lists is deleted and then added anew,
      // at the end of the timeline.
      for (const auto& id : sd.entries_remove) {
        if (auto b = remove->bind_all({c.record.id, id}); !b) return db_fail(b.error());
        if (auto r = remove->run(); !r) return db_fail(r.error());
      }
      for (const auto& e : c.entries) {
        // Without a seq, a known entry keeps its position and a new one goes behind the highest:
        // after 1, 2 and 3 it gets 4.
        if (auto b = bind_entry(*up_entry, c.record.id, e, std::nullopt); !b) return db_fail(b.error());
        if (auto r = up_entry->run(); !r) return db_fail(r.error());
      }
    }
    // Runs after the upserts, so a session that is both changed and deleted in one delta ends up
    // deleted.
    for (const auto& id : delta.delete_sessions) {
      if (auto b = drop->bind_all({id}); !b) return db_fail(b.error());
      if (auto r = drop->run(); !r) return db_fail(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return db_fail(r.error());
  // Done after the commit, when the delta is already stored, so its result is dropped and cannot
  // turn a successful change into an error.
  if (!delta.delete_sessions.empty()) (void)truncate_wal(conn);
  return {};
}

}  // namespace session_store
