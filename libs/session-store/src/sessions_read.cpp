// Reading session rows: one session or every one of them, with their timelines.
#include "session_store/sessions.h"

#include "platform/json_limits.h"
#include "session_store/files.h"
#include "sessions_shared.h"

namespace session_store {

// Turns stored rows of sessions and entries into records, and the whole session list into JSON. A
// session row goes to session_from_row, which finds its columns by name and, when asked for the
// timeline, runs a second query on the same connection through read_entries. Bad JSON inside a
// text column degrades to an empty object or null, but a column that can't be read fails its row.
// get_session passes such a failure on, while list_sessions_json can skip the row and go on.
const char* const kSelectSessions = "SELECT * FROM sessions ORDER BY ord DESC, created_at DESC";
// entry_from_row reads these columns by position, 0 for id up to 8 for extra, so a change of order
// here needs the same change there.
const char* const kSelectEntries =
    "SELECT id, at, kind, text, question, answer, source, reported, extra FROM entries WHERE session_id = ?1 "
    "ORDER BY seq";

// Never throws: the parser is told to return a discarded value on bad text. Valid JSON of another
// kind, such as [1], also ends as an empty object.
json object_or_empty(std::string_view text) {
  if (text == "{}") return json::object();  // the common case needs no parser
  if (platform::json::depth_error(text)) return json::object();
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return json::object();
  return v;
}

json value_or_null(std::string_view text) {
  if (text == "null") return json();
  // Text that fails the depth check is marked discarded without being parsed, so it takes the same
  // way out as a syntax error.
  json p = platform::json::depth_error(text) ? json(json::value_t::discarded) : json::parse(text, nullptr, false);
  return p.is_discarded() ? json() : std::move(p);
}

namespace {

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
  // The order of these pointers must follow columns 3 to 6 of kSelectEntries: i = 2 reads column 5
  // into answer.
  std::optional<std::string>* texts[] = {&e.text, &e.question, &e.answer, &e.source};
  for (int i = 0; i < 4; i++) {
    auto t = st.get_opt_text(3 + i);
    if (!t) return vq::fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto rep = st.get_opt_int(7);
  if (!rep) return vq::fail(rep.error());
  // A NULL column leaves the field as it was constructed, so "not recorded" stays distinct from a
  // stored 0, which becomes false.
  if (*rep) e.reported = **rep != 0;
  e.extra = object_or_empty(*extra);
  return e;
}

}  // namespace

// All or nothing: one entry that can't be read discards those already collected and returns its
// error.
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

// Hands over one entry at a time instead of building a list. When a later row fails, the callback
// has already received the earlier ones, so a caller must be ready to drop partial work.
db::SqlResult<void> for_each_entry(db::Connection& conn, const std::string& session_id,
                                   const std::function<void(EntryRecord&&)>& each) {
  auto st = conn.prepare(kSelectEntries);
  if (!st) return vq::fail(st.error());
  if (auto b = st->bind_all({session_id}); !b) return vq::fail(b.error());
  for (;;) {
    auto row = st->step();
    if (!row) return vq::fail(row.error());
    if (!*row) return {};
    auto e = entry_from_row(*st);
    if (!e) return vq::fail(e.error());
    each(std::move(*e));
  }
}

db::SqlResult<SessionRecord> session_from_row(db::Connection& conn, db::Statement& st, bool timeline) {
  auto col = [&](const char* name) { return st.column_index(name); };
  // Code 0 marks an error that did not come from the database itself; list_sessions_json relies on
  // it to tell a bad row from a failed query.
  auto missing = [](const char* name) { return db::SqlError{0, std::string("Invalid column name: ") + name}; };
// A macro because it both declares the variable and returns from the function when the column is
// missing, which a lambda could not do.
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
  // Kept as raw text and parsed only after the other columns have been read without error.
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
  for (auto [c, field] : {std::pair{c_started, &r.started_at}, {c_ended, &r.ended_at}, {c_mid, &r.meeting_id}}) {
    auto v = st.get_opt_int(c);
    if (!v) return vq::fail(v.error());
    *field = *v;
  }
  auto app = st.get_opt_text(c_app);
  if (!app) return vq::fail(app.error());
  r.meeting_app = std::move(*app);

  r.answer_prefs = value_or_null(prefs);
  r.extra = object_or_empty(extra);
  // With a stored timeline but no request for it, the record gets an empty list rather than none,
  // so has_timeline can still be told from the record without reading entries.
  if (*has != 0 && !timeline) {
    r.timeline.emplace();
  } else if (*has != 0) {
    auto entries = read_entries(conn, r.id);
    if (!entries) return vq::fail(entries.error());
    r.timeline = std::move(*entries);
  }
  return r;
}

// Three outcomes: an error, an empty optional when no row has the id, or the record. A row that
// can't be decoded is an error here, not an absent session.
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

std::string lossy_id(db::Statement& st) {
  const int c = st.column_index("id");
  // A missing column or absent value gives an empty id instead of a second error.
  auto raw = c < 0 ? std::optional<std::string>() : st.get_raw_text(c);
  return raw ? lossy_text(*raw) : std::string();
}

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
      // Code 0 and "no rows" concern this row alone, so it is skipped. Another code means the
      // database failed, and the whole list is given up rather than returned short.
      if (r.error().code != 0 && !db::is_no_rows(r.error())) return vq::fail(database_error(r.error()));
      // The id has to be taken now, while the statement still stands on this row; the next step
      // moves past it. A caller passing null gets the list without word of skipped rows.
      if (unreadable) unreadable->push_back({lossy_id(*st), r.error().message});
      continue;
    }
    out.push_back(model::session_to_json(*r));
  }
  return out;
}

}  // namespace session_store
