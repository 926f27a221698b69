#include "session_store/transfer.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/events.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "session_store/db.h"
#include "session_store/files.h"
#include "session_store/json_events.h"
#include "session_store/model.h"
#include "session_store/sessions.h"

namespace session_store {

namespace {

constexpr const char* kTarget = "session_store::transfer";
constexpr const char* kNotAnExport = "this file is not a Velquin export";
// Skipped elements kept while reading or writing: one more than is listed shows where the
// unlisted ones begin.
constexpr size_t kSkippedKept = kSkippedListed + 1;

auto db_fail(const db::SqlError& e) { return vq::fail(database_error(e)); }

// ---- import: reading the file ----

class ExportReader {
 public:
  ExportReader(ParsedExport& out, std::string_view text) : out_(out), text_(text), events_(text, *this) {}

  // Reads the text; false on a syntax error (`error` says which).
  bool read() {
    if (events_.read()) return true;
    error = describe(events_.error());
    return false;
  }

  bool format_ok = false;
  int64_t version = 0;
  bool root_object = false;
  bool have_sessions = false;  // the last "sessions" was a list
  bool too_many = false;       // it holds more sessions than one import takes
  std::string error;           // the reader's description of the failure

  // The events of the text, in order.
  void null() {
    if (element_scalar(Scalar::other)) check_.null();
    after_scalar();
  }
  void boolean(bool) {
    if (element_scalar(Scalar::other)) check_.boolean();
    after_scalar();
  }
  void number_integer(int64_t v) {
    if (element_scalar(Scalar::number, v)) check_.number_integer(v);
    after_scalar();
  }
  void number_unsigned(uint64_t v) {
    if (element_scalar(Scalar::number, 0, v, true)) check_.number_unsigned(v);
    after_scalar();
  }
  void number_float(double v, std::string_view) {
    if (element_scalar(Scalar::other)) check_.number_float(v);
    after_scalar();
  }
  void string(std::string& v) {
    if (depth_ == 1 && key_ == Key::format) {
      format_ok = v == kExportFormat;
      return;
    }
    if (element_scalar(Scalar::other)) check_.string(v);
    after_scalar();
  }
  void start_object() { open(true); }
  void end_object() { close(true); }
  void start_array() { open(false); }
  void end_array() { close(false); }
  void key(std::string& k) {
    if (depth_ == 1) {
      key_ = k == "format" ? Key::format : k == "version" ? Key::version : k == "sessions" ? Key::sessions : Key::other;
    } else if (in_element()) {
      check_.key(k);
    }
  }

 private:
  enum class Key { other, format, version, sessions };
  enum class Scalar { other, number };

  // Inside the top-level "sessions" list; inside one of its elements.
  bool in_sessions() const { return root_object && depth_ >= 2 && key_ == Key::sessions && sessions_list_; }
  bool in_element() const { return in_sessions() && depth_ >= 3; }

  // A scalar at its place in the document; true when an element's check takes it (a scalar
  // element included).
  bool element_scalar(Scalar kind, int64_t i = 0, uint64_t u = 0, bool is_unsigned = false) {
    if (depth_ == 1) {
      // A top-level member: only "format" (text, handled above) and "version" count.
      if (key_ == Key::format) format_ok = false;
      if (key_ == Key::version) version = kind == Scalar::number ? version_of(i, u, is_unsigned) : 0;
      if (key_ == Key::sessions) start_sessions(false);
      return false;
    }
    if (in_sessions() && depth_ == 2) check_.reset();  // a scalar element
    return in_sessions();
  }

  // A scalar that was a whole element ends it.
  void after_scalar() {
    if (in_sessions() && depth_ == 2) finish_element();
  }

  void open(bool object) {
    if (depth_ == 0) {
      root_object = object;
    } else if (depth_ == 1) {
      if (key_ == Key::format) format_ok = false;
      if (key_ == Key::version) version = 0;
      if (key_ == Key::sessions) start_sessions(!object);
    } else if (in_sessions()) {
      if (depth_ == 2) {
        check_.reset();
        element_start_ = events_.position();  // its bracket
      }
      if (object) check_.start_object();
      else check_.start_array();
    }
    depth_++;
  }

  void close(bool object) {
    depth_--;
    if (!in_sessions() || depth_ < 2) return;
    if (object) check_.end_object();
    else check_.end_array();
    if (depth_ == 2) finish_element();
  }

  void start_sessions(bool list) {
    // A repeated "sessions" replaces what an earlier one gave.
    out_.sessions.clear();
    out_.skipped.clear();
    out_.skipped_total = 0;
    next_index_ = 0;
    too_many = false;
    sessions_list_ = list;
    have_sessions = list;
  }

  void finish_element() {
    const uint64_t index = next_index_++;
    if (!check_.failure()) {
      if (out_.sessions.size() < kMaxImportSessions) {
        out_.sessions.push_back({index, *check_.id(), text_.substr(element_start_, events_.position() - element_start_)});
      } else {
        too_many = true;  // the file is refused; what comes after is only read
      }
    } else {
      out_.skipped_total++;
      if (out_.skipped.size() < kSkippedKept) out_.skipped.push_back({index, check_.id(), *check_.failure()});
    }
  }

  static int64_t version_of(int64_t i, uint64_t u, bool is_unsigned) {
    if (is_unsigned) return u <= uint64_t(INT64_MAX) ? int64_t(u) : 0;
    return i;
  }

  // The reader's description, cut short where it quotes a long token.
  static std::string describe(const std::string& what) { return platform::utf8::excerpt(lossy_text(what)); }

  ParsedExport& out_;
  std::string_view text_;
  json_events::Reader<ExportReader> events_;
  size_t element_start_ = 0;
  int depth_ = 0;
  Key key_ = Key::other;
  bool sessions_list_ = false;
  uint64_t next_index_ = 0;
  model::SessionCheck check_;
};

// ---- import: writing ----

// Makes one session from its element's text as the session reader would from the element's
// tree, but without the tree of its timeline: each entry's own small tree becomes its record
// and goes, so a session of many entries is held once, as records.
class SessionMaker {
 public:
  static vq::Result<SessionRecord, std::string> make(std::string_view text) {
    SessionMaker m;
    json_events::Reader<SessionMaker> reader(text, m);
    if (!reader.read()) return vq::fail(std::string("a session is not an object"));
    if (!m.members_.is_object()) return vq::fail(std::string("a session is not an object"));
    if (m.bad_entry_) {
      // The reader tells the id's fault first, then the timeline's.
      json id_only = json::object();
      if (auto it = m.members_.find("id"); it != m.members_.end()) id_only["id"] = *it;
      if (auto r = model::session_from_json(std::move(id_only)); !r) return r;
      return vq::fail(*m.bad_entry_);
    }
    if (m.timeline_is_list_) m.members_.erase("timeline");
    auto record = model::session_from_json(std::move(m.members_));
    if (!record) return record;
    if (m.timeline_is_list_) record->timeline = std::move(m.entries_);
    return record;
  }

  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  void number_integer(int64_t v) { put(v); }
  void number_unsigned(uint64_t v) { put(v); }
  void number_float(double v, std::string_view) { put(v); }
  void string(std::string& v) { put(std::move(v)); }
  void key(std::string& k) {
    if (depth_ == 1) top_key_ = k;
    else key_ = k;
  }
  void start_object() { open(json::object()); }
  void start_array() { open(json::array()); }
  void end_object() { close(); }
  void end_array() { close(); }

 private:
  // The tree a value is being built into, when one is.
  json* building() { return open_.empty() ? nullptr : open_.back(); }

  void put(json v) {
    if (depth_ == 1) {
      if (members_.is_object()) member(std::move(v));
    } else if (json* top = building()) {
      if (top->is_array()) top->push_back(std::move(v));
      else (*top)[key_] = std::move(v);
    } else if (in_timeline()) {  // a scalar entry
      entry_done(std::move(v));
    }
  }

  void open(json v) {
    if (depth_ == 0) {
      members_ = std::move(v);
    } else if (depth_ == 1 && !members_.is_object()) {
      // inside an element that is not an object: never a session, nothing to keep
    } else if (depth_ == 1) {
      if (top_key_ == "timeline" && v.is_array()) {
        start_timeline();
      } else {
        member(std::move(v));
        open_.push_back(&members_[top_key_]);
      }
    } else if (json* top = building()) {
      json* placed;
      if (top->is_array()) {
        top->push_back(std::move(v));
        placed = &top->back();
      } else {
        placed = &((*top)[key_] = std::move(v));
      }
      open_.push_back(placed);
    } else if (in_timeline()) {
      entry_ = std::move(v);
      open_.push_back(&entry_);
    }
    depth_++;
  }

  void close() {
    depth_--;
    if (!open_.empty()) {
      open_.pop_back();
      if (open_.empty() && depth_ == 2 && timeline_open_) entry_done(std::move(entry_));
    } else if (depth_ == 1) {
      timeline_open_ = false;  // the timeline's list ended
    }
  }

  // A member of the session other than a timeline list: the last one given counts.
  void member(json v) {
    if (top_key_ == "timeline") {  // not a list: the reader judges it, and it ends an earlier list
      timeline_is_list_ = false;
      entries_.clear();
      bad_entry_.reset();
    }
    members_[top_key_] = std::move(v);
  }

  bool in_timeline() const { return timeline_open_ && depth_ == 2; }

  void start_timeline() {
    timeline_is_list_ = true;
    timeline_open_ = true;
    entries_.clear();
    seen_.clear();
    bad_entry_.reset();
    index_ = 0;
  }

  void entry_done(json tree) {
    const uint64_t index = index_++;
    if (bad_entry_) return;
    auto e = model::entry_from_json(std::move(tree));
    if (!e) {
      bad_entry_ = "timeline entry " + std::to_string(index) + ": " + e.error();
      return;
    }
    // A repeated id keeps the first occurrence.
    if (seen_.count(e->id)) return;
    const EntryRecord* before = entries_.data();
    entries_.push_back(std::move(*e));
    if (entries_.data() != before) {  // moved: the ids are looked at anew
      seen_.clear();
      for (const auto& x : entries_) seen_.insert(x.id);
    } else {
      seen_.insert(entries_.back().id);
    }
  }

  int depth_ = 0;
  std::string top_key_, key_;
  json members_;
  std::vector<json*> open_;  // the trees being built, innermost last
  json entry_;
  bool timeline_is_list_ = false, timeline_open_ = false;
  std::vector<EntryRecord> entries_;
  std::unordered_set<std::string_view> seen_;
  std::optional<std::string> bad_entry_;
  uint64_t index_ = 0;
};

// The stored state of an id that the file names more than once, so each later element compares
// against it without reading the stored session again, and the copy search goes on from where
// it stopped.
struct Repeated {
  bool known = false;          // `present` and `digest` say what is stored under the id
  bool present = false;
  std::string digest;          // of the stored session's canonical text
  int64_t next_copy = 1;       // copy numbers below this one are taken
};

}  // namespace

vq::Result<SessionRecord, std::string> session_from_text(std::string_view text) { return SessionMaker::make(text); }

vq::Result<ExportText, StoreError> export_sessions(Store& store, const std::optional<std::vector<std::string>>& ids,
                                                   const std::string& app_version) {
  // The file as the tree writer would write it, keys in ascending order.
  const std::string before = "{\n  \"appVersion\": " +
                             json(app_version).dump(-1, ' ', false, json::error_handler_t::replace) +
                             ",\n  \"documents\": [],\n  \"exportedAt\": " + std::to_string(now_ms()) +
                             ",\n  \"format\": \"" + kExportFormat + "\",\n  \"sessions\": ";
  const std::string after = ",\n  \"version\": " + std::to_string(kExportVersion) + "\n}";
  ExportText out;
  if (ids) {
    std::string list = "[";
    for (const auto& id : *ids) {
      auto s = get_session(store.conn, id);
      if (!s) return vq::fail(s.error());
      if (!*s) continue;
      if (out.sessions++) list += ',';
      list += model::session_to_json(**s).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    list += ']';
    out.text = before + indent_json_text(list, 1) + after;
    return out;
  }
  // Everything: written straight from the rows, as the page's list is.
  std::vector<UnreadableSession> unreadable;
  auto text = list_sessions_pretty_text(store, before, after, 1, &out.sessions, &unreadable);
  if (!text) return vq::fail(text.error());
  for (const auto& u : unreadable)
    diag::warn(kTarget, "a session that cannot be read is not exported", {{"id", u.id}, {"error", u.reason}});
  out.text = std::move(*text);
  return out;
}

vq::Result<ParsedExport, StoreError> parse_export(std::string_view text) {
  // A hostile nesting depth is refused before anything recurses on it.
  if (auto deep = platform::json::depth_error(text))
    return vq::fail(StoreError::invalid("not a Velquin export file (invalid JSON: " + *deep + ")"));
  ParsedExport parsed;
  ExportReader reader(parsed, text);
  if (!reader.read()) {
    return vq::fail(StoreError::invalid("not a Velquin export file (invalid JSON: " + reader.error + ")"));
  }
  if (!reader.root_object || !reader.format_ok) return vq::fail(StoreError::invalid(kNotAnExport));
  if (reader.version != kExportVersion)
    return vq::fail(StoreError::invalid("this export is version " + std::to_string(reader.version) +
                                        "; this Velquin reads version " + std::to_string(kExportVersion) + " and older"));
  if (!reader.have_sessions) return vq::fail(StoreError::invalid("the export has no list of sessions"));
  if (reader.too_many)
    return vq::fail(StoreError::invalid("the export holds more than " + std::to_string(kMaxImportSessions) +
                                        " sessions, more than one import takes; nothing was imported"));
  return parsed;
}

vq::Result<ImportReport, StoreError> import_parsed(Store& store, ParsedExport&& parsed) {
  ImportReport report;
  std::vector<SkippedSession> late;  // skipped while writing: the first ones in file order
  uint64_t late_total = 0;
  auto skip = [&](uint64_t index, const std::string& id, std::string reason) {
    late_total++;
    if (late.size() < kSkippedKept) late.push_back({index, id, std::move(reason)});
  };

  // Which elements carry an id the file gives more than once.
  const size_t k = parsed.sessions.size();
  std::vector<bool> repeated_id(k);
  {
    std::unordered_map<std::string_view, uint32_t> occurrences;
    occurrences.reserve(k);
    for (const auto& in : parsed.sessions) occurrences[in.id]++;
    for (size_t i = 0; i < k; i++) repeated_id[i] = occurrences[parsed.sessions[i].id] > 1;
  }
  std::unordered_map<std::string, Repeated> repeated;

  db::Connection& conn = store.conn;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return vq::fail(database_error(tx.error()));
  auto max = db::query_int(conn, "SELECT COALESCE(MAX(ord), 0) FROM sessions");
  if (!max) return vq::fail(database_error(max.error()));
  auto taken = conn.prepare("SELECT COUNT(*) FROM sessions WHERE id = ?1");
  if (!taken) return vq::fail(database_error(taken.error()));
  SessionWriter writer(conn);
  auto is_taken = [&](const std::string& candidate) -> db::SqlResult<bool> {
    if (auto b = taken->bind_all({candidate}); !b) return vq::fail(b.error());
    auto row = taken->step();
    if (!row) return vq::fail(row.error());
    auto count = *row ? taken->get_int(0) : db::SqlResult<int64_t>(int64_t(0));
    taken->reset();
    if (!count) return vq::fail(count.error());
    return *count != 0;
  };

  for (size_t i = 0; i < k; i++, parsed.sessions.pop_front()) {  // each let go once written
    const ParsedExport::Incoming& in = parsed.sessions.front();
    // Made into a session only now, one at a time: a file's sessions are never all held at once.
    auto made = session_from_text(in.text);
    if (!made) {  // the check while reading took it for one; the reader decides
      skip(in.index, in.id, made.error());
      continue;
    }
    SessionRecord& record = *made;
    const int64_t ord = *max + int64_t(k) - int64_t(i);  // the file's order, on top of the list
    Repeated* rep = repeated_id[i] ? &repeated[record.id] : nullptr;

    // What is stored under the id now, compared by canonical text (a repeated id by digest);
    // the text is made only when something is stored there.
    auto incoming = [&record] { return model::canonical_json(model::session_to_json(record)); };
    bool present, identical;
    if (rep && rep->known) {
      present = rep->present;
      identical = present && rep->digest == legacy_hash(incoming());
    } else {
      auto stored = writer.get(record.id);
      if (!stored) return vq::fail(stored.error());
      present = stored->has_value();
      std::string stored_text = present ? model::canonical_json(model::session_to_json(**stored)) : std::string();
      identical = present && stored_text == incoming();
      if (rep) {
        rep->known = true;
        rep->present = present;
        if (present) rep->digest = legacy_hash(stored_text);
      }
    }
    if (identical) {
      report.identical_skipped++;
      continue;
    }
    if (present) {
      // A different session holds the id: keep this one as a copy under the first free
      // "-imported-{n}" id. Longer numbers only make longer ids, so an id that breaks the
      // length limit ends the search; so does the last number an import gives.
      std::optional<std::string> copy_id;
      bool too_long = false;
      int64_t n = rep ? rep->next_copy : 1;
      for (; n <= kMaxCopyNumber && !copy_id; n++) {
        std::string candidate = record.id + "-imported-" + std::to_string(n);
        if (!model::is_valid_id(candidate)) {
          too_long = true;
          break;
        }
        auto used = is_taken(candidate);
        if (!used) return db_fail(used.error());
        if (!*used) copy_id = std::move(candidate);
      }
      if (rep) rep->next_copy = n;
      if (!copy_id) {
        skip(in.index, record.id,
             too_long ? std::string("a different session with this id is already stored, and no free id for a copy "
                                    "could be made from it")
                      : "a different session with this id is already stored, and every copy id up to \"" + record.id +
                            "-imported-" + std::to_string(kMaxCopyNumber) + "\" is taken");
        continue;
      }
      record.id = std::move(*copy_id);
      record.title += " (imported)";
      report.imported_as_copies++;
    } else if (rep) {
      rep->known = false;  // read back once: what is stored now is this session as written
    }
    report.entries += record.timeline ? record.timeline->size() : 0;
    if (auto w = writer.replace(record, ord); !w) return vq::fail(w.error());
    report.imported++;
  }
  taken = db::Statement();
  if (auto c = tx->commit(); !c) return vq::fail(database_error(c.error()));

  // Both lists hold the first ones of their kind in file order: merged, they hold the first
  // ones overall, and one more than is listed tells where the unlisted ones begin.
  report.skipped_total = parsed.skipped_total + late_total;
  report.skipped = std::move(parsed.skipped);
  report.skipped.insert(report.skipped.end(), std::make_move_iterator(late.begin()), std::make_move_iterator(late.end()));
  std::stable_sort(report.skipped.begin(), report.skipped.end(),
                   [](const SkippedSession& a, const SkippedSession& b) { return a.index < b.index; });
  if (report.skipped_total > kSkippedListed) {
    const uint64_t first_unlisted = report.skipped[kSkippedListed].index;
    report.skipped.resize(kSkippedListed);
    report.skipped.push_back({first_unlisted, std::nullopt,
                              "and " + std::to_string(report.skipped_total - kSkippedListed) +
                                  " more elements were skipped; only the first " + std::to_string(kSkippedListed) +
                                  " are listed"});
  }
  return report;
}

vq::Result<ImportReport, StoreError> import_sessions(Store& store, std::string_view text) {
  auto parsed = parse_export(text);
  if (!parsed) return vq::fail(parsed.error());
  return import_parsed(store, std::move(*parsed));
}

}  // namespace session_store
