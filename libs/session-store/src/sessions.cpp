#include "session_store/sessions.h"

#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "session_store/files.h"

namespace session_store {

namespace {

constexpr const char* kUpsertSession =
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

constexpr const char* kUpsertEntry =
    "INSERT INTO entries (session_id, id, seq, at, kind, text, question, answer, source, reported, extra) "
    "VALUES (?1, ?2, COALESCE(?11, (SELECT COALESCE(MAX(seq), 0) + 1 FROM entries WHERE session_id = ?1)), "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(session_id, id) DO UPDATE SET at = excluded.at, kind = excluded.kind, text = excluded.text, "
    "question = excluded.question, answer = excluded.answer, source = excluded.source, "
    "reported = excluded.reported, extra = excluded.extra";

constexpr const char* kSelectEntries =
    "SELECT id, at, kind, text, question, answer, source, reported, extra FROM entries WHERE session_id = ?1 "
    "ORDER BY seq";

std::string extra_text(const json& extra) {
  if (!extra.is_object() || extra.empty()) return "{}";
  return model::compact_json(extra);
}

// The integer ord/seq is bound (NULL lets the statement pick the next one).
db::Value opt_int(std::optional<int64_t> v) { return db::opt(v); }

db::SqlResult<void> bind_session(db::Statement& st, const SessionRecord& r, std::optional<int64_t> ord) {
  return st.bind_all({r.id, r.kind, r.title, r.description, r.status, r.created_at, r.language, r.model,
                      int64_t(r.auto_generate ? 1 : 0), int64_t(r.save_transcript ? 1 : 0),
                      model::compact_json(r.answer_prefs), r.instructions, db::opt(r.started_at),
                      db::opt(r.ended_at), db::opt(r.meeting_app), db::opt(r.meeting_id),
                      int64_t(r.timeline ? 1 : 0), extra_text(r.extra), now_ms(), opt_int(ord)});
}

db::SqlResult<void> bind_entry(db::Statement& st, const std::string& sid, const EntryRecord& e,
                               std::optional<int64_t> seq) {
  return st.bind_all({sid, e.id, e.at, e.kind, db::opt(e.text), db::opt(e.question), db::opt(e.answer),
                      db::opt(e.source), db::opt(e.reported), extra_text(e.extra), opt_int(seq)});
}

// Parses a column text as one JSON object; anything else is an empty object.
json object_or_empty(const std::string& text) {
  if (text == "{}") return json::object();  // the common case needs no parser
  if (platform::json::depth_error(text)) return json::object();
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return json::object();
  return v;
}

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
  std::optional<std::string>* texts[] = {&e.text, &e.question, &e.answer, &e.source};
  for (int i = 0; i < 4; i++) {
    auto t = st.get_opt_text(3 + i);
    if (!t) return vq::fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto rep = st.get_opt_int(7);
  if (!rep) return vq::fail(rep.error());
  if (*rep) e.reported = **rep != 0;
  e.extra = object_or_empty(*extra);
  return e;
}

vq::Result<void, StoreError> db_fail(const db::SqlError& e) { return vq::fail(database_error(e)); }

// Reads a list of strings for the delta reader.
vq::Result<std::vector<std::string>, std::string> string_list(const json& v, const char* what) {
  if (!v.is_array()) return vq::fail(std::string("invalid type: ") + v.type_name() + ", expected a sequence for " + what);
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string())
      return vq::fail(std::string("invalid type: ") + e.type_name() + ", expected a string in " + what);
    out.push_back(e.get<std::string>());
  }
  return out;
}

vq::Result<SessionDelta, std::string> session_delta_from_json(const json& v) {
  SessionDelta d;
  json meta, ups, rem, has;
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
  if (!ups.is_null()) {
    if (!ups.is_array()) return vq::fail(std::string("invalid type: ") + ups.type_name() + ", expected a sequence for entriesUpsert");
    d.entries_upsert.assign(ups.begin(), ups.end());
  }
  if (!rem.is_null()) {
    auto r = string_list(rem, "entriesRemove");
    if (!r) return vq::fail(r.error());
    d.entries_remove = std::move(*r);
  }
  if (!has.is_null()) {
    if (!has.is_boolean()) return vq::fail(std::string("invalid type: ") + has.type_name() + ", expected a boolean for hasTimeline");
    d.has_timeline = has.get<bool>();
  }
  return d;
}

}  // namespace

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

db::SqlResult<SessionRecord> session_from_row(db::Connection& conn, db::Statement& st) {
  auto col = [&](const char* name) { return st.column_index(name); };
  auto missing = [](const char* name) { return db::SqlError{0, std::string("Invalid column name: ") + name}; };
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

  json p = platform::json::depth_error(prefs) ? json(json::value_t::discarded) : json::parse(prefs, nullptr, false);
  r.answer_prefs = p.is_discarded() ? json() : std::move(p);
  r.extra = object_or_empty(extra);
  if (*has != 0) {
    auto entries = read_entries(conn, r.id);
    if (!entries) return vq::fail(entries.error());
    r.timeline = std::move(*entries);
  }
  return r;
}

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
  auto raw = c < 0 ? std::optional<std::string>() : st.get_raw_text(c);
  return raw ? lossy_text(*raw) : std::string();
}

vq::Result<json, StoreError> list_sessions_json(Store& store, std::vector<UnreadableSession>* unreadable) {
  auto st = store.conn.prepare("SELECT * FROM sessions ORDER BY ord DESC, created_at DESC");
  if (!st) return vq::fail(database_error(st.error()));
  json out = json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return vq::fail(database_error(row.error()));
    if (!*row) break;
    auto r = session_from_row(store.conn, *st);
    if (!r) {
      if (r.error().code != 0 && !db::is_no_rows(r.error())) return vq::fail(database_error(r.error()));
      if (unreadable) unreadable->push_back({lossy_id(*st), r.error().message});
      continue;
    }
    out.push_back(model::session_to_json(*r));
  }
  return out;
}

vq::Result<void, StoreError> upsert_session(db::Connection& conn, const SessionRecord& record,
                                            std::optional<int64_t> ord) {
  auto st = conn.prepare(kUpsertSession);
  if (!st) return db_fail(st.error());
  if (auto b = bind_session(*st, record, ord); !b) return db_fail(b.error());
  if (auto r = st->run(); !r) return db_fail(r.error());
  return {};
}

vq::Result<void, StoreError> upsert_entry(db::Connection& conn, const std::string& session_id,
                                          const EntryRecord& entry, std::optional<int64_t> seq) {
  auto st = conn.prepare(kUpsertEntry);
  if (!st) return db_fail(st.error());
  if (auto b = bind_entry(*st, session_id, entry, seq); !b) return db_fail(b.error());
  if (auto r = st->run(); !r) return db_fail(r.error());
  return {};
}

vq::Result<void, StoreError> replace_session(db::Connection& conn, const SessionRecord& record, int64_t ord) {
  if (auto r = upsert_session(conn, record, ord); !r) return r;
  auto del = conn.prepare("DELETE FROM entries WHERE session_id = ?1");
  if (!del) return db_fail(del.error());
  if (auto b = del->bind_all({record.id}); !b) return db_fail(b.error());
  if (auto r = del->run(); !r) return db_fail(r.error());
  if (record.timeline) {
    int64_t seq = 1;
    for (const auto& e : *record.timeline) {
      if (auto r = upsert_entry(conn, record.id, e, seq++); !r) return r;
    }
  }
  return {};
}

vq::Result<void, StoreError> apply_delta(Store& store, const Delta& delta) {
  struct Checked {
    SessionRecord record;
    std::vector<EntryRecord> entries;
    const SessionDelta* source;
  };
  // Every part of the batch is checked before anything is written.
  std::vector<Checked> checked;
  checked.reserve(delta.sessions.size());
  for (const auto& sd : delta.sessions) {
    json meta = sd.meta;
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
      if (keeps) c.record.timeline = std::vector<EntryRecord>();
      else c.record.timeline.reset();

      if (auto b = bind_session(*up_session, c.record, std::nullopt); !b) return db_fail(b.error());
      if (auto r = up_session->run(); !r) return db_fail(r.error());

      if (sd.has_timeline && !*sd.has_timeline) {
        if (auto b = clear->bind_all({c.record.id}); !b) return db_fail(b.error());
        if (auto r = clear->run(); !r) return db_fail(r.error());
      }
      for (const auto& id : sd.entries_remove) {
        if (auto b = remove->bind_all({c.record.id, id}); !b) return db_fail(b.error());
        if (auto r = remove->run(); !r) return db_fail(r.error());
      }
      for (const auto& e : c.entries) {
        if (auto b = bind_entry(*up_entry, c.record.id, e, std::nullopt); !b) return db_fail(b.error());
        if (auto r = up_entry->run(); !r) return db_fail(r.error());
      }
    }
    for (const auto& id : delta.delete_sessions) {
      if (auto b = drop->bind_all({id}); !b) return db_fail(b.error());
      if (auto r = drop->run(); !r) return db_fail(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return db_fail(r.error());
  if (!delta.delete_sessions.empty()) (void)truncate_wal(conn);
  return {};
}

}  // namespace session_store
