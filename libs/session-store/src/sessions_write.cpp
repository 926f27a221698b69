// Writing session rows: the page's change batches and the row writers shared with import and the
// legacy migration.
#include "session_store/sessions.h"

#include <sqlite3.h>

#include "session_store/files.h"

namespace session_store {

// Parses change batches from JSON, applies them in one transaction, and writes single sessions and
// entries for other callers. delta_from_json checks only the shape of a batch; apply_delta then
// validates its contents before it begins the transaction. Both ways of writing share bind_session
// and bind_entry, whose value order must match the numbered parameters of the SQL. SessionWriter
// keeps its statements prepared for many sessions, either with replace or with write_head followed
// by add_entry for each entry. It begins no transaction of its own, so grouping its writes is up
// to the caller.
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

// A NULL ?11 appends: if the session's highest seq is 7, the new entry gets 8, and the first entry
// of a session gets 1. The update part leaves seq out, so an entry that already exists keeps its
// place in the timeline even when a seq is given.
const char* const kUpsertEntry =
    "INSERT INTO entries (session_id, id, seq, at, kind, text, question, answer, source, reported, extra) "
    "VALUES (?1, ?2, COALESCE(?11, (SELECT COALESCE(MAX(seq), 0) + 1 FROM entries WHERE session_id = ?1)), "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(session_id, id) DO UPDATE SET at = excluded.at, kind = excluded.kind, text = excluded.text, "
    "question = excluded.question, answer = excluded.answer, source = excluded.source, "
    "reported = excluded.reported, extra = excluded.extra";

namespace {

// Anything but a filled object is stored as "{}", the exact text object_or_empty recognises
// without parsing.
std::string extra_text(const json& extra) {
  if (!extra.is_object() || extra.empty()) return "{}";
  return model::compact_json(extra);
}

// The integer ord/seq is bound (NULL lets the statement pick the next one).
db::Value opt_int(std::optional<int64_t> v) { return db::opt(v); }

// A text member as bound: the record's own, or the one decoded where it stood in an import's
// file. Either is bound where it stands, not copied.
db::Value text(const TextsInPlace* in_place, const char* name, const std::string& own) {
  // A text found in place wins over the record's own member; a name not listed there falls back to
  // the record.
  if (in_place)
    if (auto t = in_place->find(name)) return db::TextView{*t};
  return db::view(own);
}
db::Value opt_text(const TextsInPlace* in_place, const char* name, const std::optional<std::string>& own) {
  if (in_place)
    if (auto t = in_place->find(name)) return db::TextView{*t};
  return db::opt_view(own);
}

// Values go in the order ?1 to ?20, with ord last. A null ord puts a new session at the highest
// ord plus one, which the list shows first; an existing row keeps its ord whatever is passed, as
// the update part does not set it. Texts are bound as views, so the record and the in-place texts
// must stay alive and unchanged until the statement has run.
db::SqlResult<void> bind_session(db::Statement& st, const SessionRecord& r, std::optional<int64_t> ord,
                                 const TextsInPlace* in_place = nullptr) {
  const TextsInPlace* t = in_place;
  // The names looked up are the JSON member names, not the field names: kind is found under "type"
  // and meeting_app under "meetingApp".
  return st.bind_all({db::view(r.id), text(t, "type", r.kind), text(t, "title", r.title),
                      text(t, "description", r.description), text(t, "status", r.status), r.created_at,
                      text(t, "language", r.language), text(t, "model", r.model), int64_t(r.auto_generate ? 1 : 0),
                      int64_t(r.save_transcript ? 1 : 0), model::compact_json(r.answer_prefs),
                      text(t, "instructions", r.instructions), db::opt(r.started_at), db::opt(r.ended_at),
                      opt_text(t, "meetingApp", r.meeting_app), db::opt(r.meeting_id), int64_t(r.timeline ? 1 : 0),
                      extra_text(r.extra), now_ms(), opt_int(ord)});
}

// Fills ?1 to ?11 for both kUpsertEntry and the plain insert in SessionWriter::prepare, so those
// two must keep the same numbering. The views need sid and the entry to outlive the run.
db::SqlResult<void> bind_entry(db::Statement& st, const std::string& sid, const EntryRecord& e,
                               std::optional<int64_t> seq, const TextsInPlace* in_place = nullptr) {
  const TextsInPlace* t = in_place;
  return st.bind_all({db::view(sid), db::view(e.id), e.at, text(t, "kind", e.kind), opt_text(t, "text", e.text),
                      opt_text(t, "question", e.question), opt_text(t, "answer", e.answer),
                      opt_text(t, "source", e.source), db::opt(e.reported), extra_text(e.extra), opt_int(seq)});
}


vq::Result<void, StoreError> db_fail(const db::SqlError& e) { return vq::fail(database_error(e)); }

// Reads a list of strings for the delta reader.
vq::Result<std::vector<std::string>, std::string> string_list(const json& v, const char* what) {
  // One element of the wrong type fails the whole list; an empty array is a valid empty list.
  if (!v.is_array()) return vq::fail(std::string("invalid type: ") + v.type_name() + ", expected a sequence for " + what);
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string())
      return vq::fail(std::string("invalid type: ") + e.type_name() + ", expected a string in " + what);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Takes an object with named members or an array by position: meta, entriesUpsert, entriesRemove,
// hasTimeline. For example [m, null, ["a"]] gives meta m, no upserts, the removal of "a" and
// has_timeline unset. Unknown object members are ignored, but an array longer than four is
// refused.
vq::Result<SessionDelta, std::string> session_delta_from_json(const json& v) {
  SessionDelta d;
  json meta, ups, rem, has;
  // Tells a missing meta from one that is null. Only the missing one fails here; a null goes on to
  // model::session_from_json in apply_delta.
  bool have_meta = false;
  if (v.is_object()) {
    if (auto it = v.find("meta"); it != v.end()) { meta = *it; have_meta = true; }
    if (auto it = v.find("entriesUpsert"); it != v.end()) ups = *it;
    if (auto it = v.find("entriesRemove"); it != v.end()) rem = *it;
    if (auto it = v.find("hasTimeline"); it != v.end()) has = *it;
  } else if (v.is_array()) {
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
  // For the three optional members null means the same as absent, which lets an array caller skip
  // a position.
  if (!ups.is_null()) {
    if (!ups.is_array()) return vq::fail(std::string("invalid type: ") + ups.type_name() + ", expected a sequence for entriesUpsert");
    // The elements are copied unchecked; apply_delta runs each through model::entry_from_json.
    d.entries_upsert.assign(ups.begin(), ups.end());
  }
  if (!rem.is_null()) {
    auto r = string_list(rem, "entriesRemove");
    if (!r) return vq::fail(r.error());
    d.entries_remove = std::move(*r);
  }
  if (!has.is_null()) {
    if (!has.is_boolean()) return vq::fail(std::string("invalid type: ") + has.type_name() + ", expected a boolean for hasTimeline");
    // Left unset when not given, because apply_delta treats "not given" differently from false.
    d.has_timeline = has.get<bool>();
  }
  return d;
}

}  // namespace

// Accepts an object or a two-place array of sessions and deleteSessions. Both parts are optional,
// so {} and [] give an empty change, while one malformed session rejects the batch. Ids and
// records are not validated here; that is left to apply_delta.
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

// Writes the session row alone. Entries in record.timeline are not stored; the timeline only
// decides the has_timeline flag, so callers write entries separately.
vq::Result<void, StoreError> upsert_session(db::Connection& conn, const SessionRecord& record,
                                            std::optional<int64_t> ord) {
  auto st = conn.prepare(kUpsertSession);
  if (!st) return db_fail(st.error());
  if (auto b = bind_session(*st, record, ord); !b) return db_fail(b.error());
  if (auto r = st->run(); !r) return db_fail(r.error());
  return {};
}

// Inserts the entry or overwrites the one with the same id in this session; the session row and
// its has_timeline flag are left alone.
vq::Result<void, StoreError> upsert_entry(db::Connection& conn, const std::string& session_id,
                                          const EntryRecord& entry, std::optional<int64_t> seq) {
  auto st = conn.prepare(kUpsertEntry);
  if (!st) return db_fail(st.error());
  if (auto b = bind_entry(*st, session_id, entry, seq); !b) return db_fail(b.error());
  if (auto r = st->run(); !r) return db_fail(r.error());
  return {};
}

SessionWriter::SessionWriter(db::Connection& conn) : conn_(conn) {}

// Runs at the start of each public database method and does its work once. The statements are
// collected in locals and moved into the members only when all five have compiled, so a failure
// leaves ready_ false and a later call tries again from the beginning.
vq::Result<void, StoreError> SessionWriter::prepare() {
  if (ready_) return {};
  auto lookup = conn_.prepare("SELECT * FROM sessions WHERE id = ?1");
  auto up_session = conn_.prepare(kUpsertSession);
  auto clear = conn_.prepare("DELETE FROM entries WHERE session_id = ?1");
  auto up_entry = conn_.prepare(kUpsertEntry);
  // Unlike kUpsertEntry, this keeps the first entry when an id repeats and takes seq as given,
  // without picking one.
  auto add_entry = conn_.prepare(
      "INSERT INTO entries (session_id, id, seq, at, kind, text, question, answer, source, reported, extra) "
      "VALUES (?1, ?2, ?11, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(session_id, id) DO NOTHING");
  for (auto* st : {&lookup, &up_session, &clear, &up_entry, &add_entry})
    if (!*st) return db_fail(st->error());
  lookup_ = std::move(*lookup);
  up_session_ = std::move(*up_session);
  clear_ = std::move(*clear);
  up_entry_ = std::move(*up_entry);
  add_entry_ = std::move(*add_entry);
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
    // The record has to be built before lookup_ is reset, since its columns are read from the
    // current row.
    auto r = session_from_row(conn_, lookup_);
    if (!r) {
      lookup_.reset();
      return vq::fail(database_error(r.error()));
    }
    out = std::move(*r);
  }
  // The statement is kept for the next call; left unreset, SQLite would hold it open on its row,
  // and its read with it. The failure path above resets it for the same reason.
  lookup_.reset();
  return out;
}

// Makes the stored session match the record, entries included. ord counts only when the session is
// new. Several statements run here, so a failure midway can leave the row written and its entries
// gone unless the caller wraps the call in a transaction.
vq::Result<void, StoreError> SessionWriter::replace(const SessionRecord& record, int64_t ord) {
  if (auto r = prepare(); !r) return r;
  if (auto b = bind_session(up_session_, record, ord); !b) return db_fail(b.error());
  if (auto r = up_session_.run(); !r) return db_fail(r.error());
  // Old entries go first: those absent from the record must vanish, and those that stay would
  // otherwise keep their old seq instead of the new numbering.
  if (auto b = clear_.bind_all({record.id}); !b) return db_fail(b.error());
  if (auto r = clear_.run(); !r) return db_fail(r.error());
  // No timeline leaves the session with no entries and has_timeline 0; an empty one also writes no
  // entries but has_timeline 1.
  if (record.timeline) {
    int64_t seq = 1;
    for (const auto& e : *record.timeline) {
      // seq follows the list from 1. With ids a, b, a the third entry overwrites the contents of
      // the first but stays at seq 1, and seq 3 goes unused.
      if (auto b = bind_entry(up_entry_, record.id, e, seq++); !b) return db_fail(b.error());
      if (auto r = up_entry_.run(); !r) return db_fail(r.error());
    }
  }
  return {};
}

std::optional<std::string_view> TextsInPlace::find(std::string_view name) const {
  for (const auto& [n, t] : members)
    if (n == name) return t;
  return std::nullopt;
}

void TextsInPlace::set(const std::string& name, std::string_view text) {
  // Keeps one text per name; find returns the first match, so an older text left in the list would
  // hide the new one.
  erase(name);
  members.emplace_back(name, text);
}

void TextsInPlace::erase(std::string_view name) {
  std::erase_if(members, [&](const auto& m) { return m.first == name; });
}

// The first half of replace, for callers that send entries one by one. It must come before
// add_entry for the same session, as it deletes that session's entries. The record's timeline has
// to be set, even if empty, for has_timeline to be stored as 1.
vq::Result<void, StoreError> SessionWriter::write_head(const SessionRecord& record, int64_t ord,
                                                       const TextsInPlace* in_place) {
  if (auto r = prepare(); !r) return r;
  if (auto b = bind_session(up_session_, record, ord, in_place); !b) return db_fail(b.error());
  if (auto r = up_session_.run(); !r) return db_fail(r.error());
  if (auto b = clear_.bind_all({record.id}); !b) return db_fail(b.error());
  if (auto r = clear_.run(); !r) return db_fail(r.error());
  return {};
}

// Returns true when the entry was stored and false when the session already has that id, in which
// case the earlier entry stays untouched.
vq::Result<bool, StoreError> SessionWriter::add_entry(const std::string& session_id, const EntryRecord& entry,
                                                      int64_t seq, const TextsInPlace* in_place) {
  if (auto r = prepare(); !r) return vq::fail(r.error());
  if (auto b = bind_entry(add_entry_, session_id, entry, seq, in_place); !b) return vq::fail(database_error(b.error()));
  if (auto r = add_entry_.run(); !r) return vq::fail(database_error(r.error()));
  // The count belongs to the latest insert, update or delete on the connection, so it has to be
  // read before another write runs there. A skipped duplicate counts 0.
  return sqlite3_changes(conn_.handle()) > 0;
}

// Prepares all five statements for a single session; to write many, keep one SessionWriter and
// call replace on it.
vq::Result<void, StoreError> replace_session(db::Connection& conn, const SessionRecord& record, int64_t ord) {
  SessionWriter writer(conn);
  return writer.replace(record, ord);
}

// Works in two passes: the first turns the JSON into checked records and returns an invalid error
// without touching the database, the second writes them in one transaction. The early returns in
// the second pass all leave before the commit. Sessions are handled in batch order and deletions
// come last.
vq::Result<void, StoreError> apply_delta(Store& store, const Delta& delta) {
  struct Checked {
    SessionRecord record;
    std::vector<EntryRecord> entries;
    // Points into the caller's delta, which has to stay in place until the writes are done.
    const SessionDelta* source;
  };
  // Every part of the batch is checked before anything is written.
  std::vector<Checked> checked;
  checked.reserve(delta.sessions.size());
  for (const auto& sd : delta.sessions) {
    json meta = sd.meta;
    // Entries travel in entries_upsert, so a timeline inside meta is dropped before parsing and is
    // neither checked nor stored. meta is a copy because the delta is const.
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
    // The statements live in this inner block so that they are destroyed before the commit below.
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
      // The stored flag must be read before the upsert, which overwrites has_timeline.
      if (auto b = flag->bind_all({c.record.id}); !b) return db_fail(b.error());
      auto row = flag->step();
      if (!row) return db_fail(row.error());
      // Stays empty for a session that has no row yet, which then counts as having no transcript.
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
      // The empty list is only a marker for bind_session, which stores 1 for a set timeline and 0
      // for none. Without a given flag, a stored 1 and no entries keeps 1, a stored 0 with one
      // entry becomes 1, and a new session without entries gets 0.
      if (keeps) c.record.timeline = std::vector<EntryRecord>();
      else c.record.timeline.reset();

      // The null ord places a new session after the highest one and leaves an existing session
      // where it is.
      if (auto b = bind_session(*up_session, c.record, std::nullopt); !b) return db_fail(b.error());
      if (auto r = up_session->run(); !r) return db_fail(r.error());

      // Only an explicit false deletes the stored entries; a flag that was not given never does.
      if (sd.has_timeline && !*sd.has_timeline) {
        if (auto b = clear->bind_all({c.record.id}); !b) return db_fail(b.error());
        if (auto r = clear->run(); !r) return db_fail(r.error());
      }
      // Removals run before upserts, so an id in both lists ends up present. Its old row is gone
      // by then, so it is appended: with seqs 1 to 3, the entry at 2 comes back as 4, whereas an
      // upsert alone would have left it at 2.
      for (const auto& id : sd.entries_remove) {
        if (auto b = remove->bind_all({c.record.id, id}); !b) return db_fail(b.error());
        if (auto r = remove->run(); !r) return db_fail(r.error());
      }
      for (const auto& e : c.entries) {
        if (auto b = bind_entry(*up_entry, c.record.id, e, std::nullopt); !b) return db_fail(b.error());
        if (auto r = up_entry->run(); !r) return db_fail(r.error());
      }
    }
    // A session both changed and deleted in one batch ends up deleted. An id with no row matches
    // nothing, which SQL does not treat as an error.
    for (const auto& id : delta.delete_sessions) {
      if (auto b = drop->bind_all({id}); !b) return db_fail(b.error());
      if (auto r = drop->run(); !r) return db_fail(r.error());
    }
  }
  // The log goes into the file (deleted sessions with it) when the command that made the change
  // is over, once the store has checked that the file is still its own: written into a copy
  // another program put there meanwhile, it would make a file of both.
  if (auto r = tx->commit(); !r) return db_fail(r.error());
  return {};
}

}  // namespace session_store
