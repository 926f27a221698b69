#include "session_store/transfer.h"

#include <algorithm>
#include <unordered_map>

#include "platform/events.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "session_store/db.h"
#include "session_store/files.h"
#include "session_store/model.h"
#include "session_store/sessions.h"

namespace session_store {

namespace {

constexpr const char* kTarget = "session_store::transfer";
constexpr const char* kNotAnExport = "this file is not a Velquin export";
// How much of the token the reader stopped at its description quotes.
constexpr size_t kTokenExcerptBytes = 40;
// Skipped elements kept while reading or writing: one more than is listed shows where the
// unlisted ones begin.
constexpr size_t kSkippedKept = kSkippedListed + 1;

auto db_fail(const db::SqlError& e) { return vq::fail(database_error(e)); }

// ---- import: reading the file ----

// Reads the export's text as a stream of events, so no tree of the whole file is ever built:
// the top-level "format" and "version" are kept, and each element of "sessions" is built alone,
// turned into a session or a skipped entry, and dropped. A key given twice counts with its last
// value, as a tree reader would have it.
class ExportReader {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit ExportReader(ParsedExport& out) : out_(out) {}

  bool format_ok = false;
  int64_t version = 0;
  bool root_object = false;
  bool have_sessions = false;  // the last "sessions" was a list
  bool too_many = false;       // it holds more sessions than one import takes
  std::string error;           // the reader's description of the failure

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const string_t&) { return scalar(json(v)); }
  bool string(string_t& v) {
    if (depth_ == 1 && key_ == Key::format) {
      format_ok = v == kExportFormat;
      return true;
    }
    if (building()) {
      place(json(std::move(v)));
      return true;
    }
    return scalar(json());  // where no tree is built, only the kind of value matters
  }
  bool binary(binary_t&) { return true; }

  bool start_object(std::size_t) {
    open(json::value_t::object);
    return true;
  }
  bool end_object() {
    close();
    return true;
  }
  bool start_array(std::size_t) {
    open(json::value_t::array);
    return true;
  }
  bool end_array() {
    close();
    return true;
  }
  bool key(string_t& k) {
    if (depth_ == 1) {
      key_ = k == "format" ? Key::format : k == "version" ? Key::version : k == "sessions" ? Key::sessions : Key::other;
    } else if (building()) {
      slot_ = &(*stack_.back())[k];
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = describe(e.what());
    return false;
  }

 private:
  enum class Key { other, format, version, sessions };

  // Inside an element of the top-level "sessions" list.
  bool in_sessions() const { return root_object && depth_ >= 2 && key_ == Key::sessions && sessions_list_; }
  bool building() const { return in_sessions() && !stack_.empty(); }

  // A value at its place in the document.
  bool scalar(json v) {
    if (depth_ == 1) {
      // A top-level member: only "format" (text, handled above) and "version" count.
      if (key_ == Key::format) format_ok = false;
      if (key_ == Key::version) version = version_of(v);
      if (key_ == Key::sessions) start_sessions(false);
    } else if (building()) {
      place(std::move(v));
    } else if (in_sessions() && depth_ == 2) {
      skip_element();  // a scalar is never a session
    }
    return true;
  }

  void open(json::value_t type) {
    if (depth_ == 0) {
      root_object = type == json::value_t::object;
    } else if (depth_ == 1) {
      if (key_ == Key::format) format_ok = false;
      if (key_ == Key::version) version = 0;
      if (key_ == Key::sessions) start_sessions(type == json::value_t::array);
    } else if (in_sessions()) {
      if (depth_ == 2) {
        if (type == json::value_t::object) {
          element_ = json(type);
          stack_.push_back(&element_);
        }
        // a list as an element is skipped when it closes
      } else if (building()) {
        stack_.push_back(place(json(type)));
      }
    }
    depth_++;
  }

  void close() {
    depth_--;
    if (!in_sessions()) return;
    if (!stack_.empty()) stack_.pop_back();
    if (depth_ != 2) return;
    if (element_.is_object()) finish_element();
    else skip_element();  // a list
  }

  json* place(json v) {
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *slot_ = std::move(v);
    return slot_;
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
    auto record = model::session_from_json(element_);
    if (record) {
      if (out_.sessions.size() < kMaxImportSessions) out_.sessions.push_back({index, std::move(*record)});
      else too_many = true;  // the file is refused; what comes after is only read
    } else {
      out_.skipped_total++;
      if (out_.skipped.size() < kSkippedKept) {
        std::optional<std::string> id;
        if (auto it = element_.find("id"); it != element_.end() && it->is_string()) id = it->get<std::string>();
        out_.skipped.push_back({index, std::move(id), record.error()});
      }
    }
    element_ = json();
  }

  // An element that is not an object; its reason is the reader's, the same for all of them.
  void skip_element() {
    const uint64_t index = next_index_++;
    out_.skipped_total++;
    if (out_.skipped.size() < kSkippedKept) {
      static const std::string reason = model::session_from_json(json()).error();
      out_.skipped.push_back({index, std::nullopt, reason});
    }
  }

  static int64_t version_of(const json& v) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      return u <= uint64_t(INT64_MAX) ? int64_t(u) : 0;
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return 0;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 9: ...; last read: '...'"
  // without the bracketed name, and with the token it stopped at cut short: an unfinished
  // string can be the rest of the file.
  static std::string describe(std::string what) {
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      what = what.substr(close + 2);
    static constexpr std::string_view kLastRead = "; last read: '";
    if (auto at = what.find(kLastRead); at != std::string::npos) {
      const size_t start = at + kLastRead.size();
      size_t end = what.rfind("'; expected ");
      if (end == std::string::npos || end < start) end = !what.empty() && what.back() == '\'' ? what.size() - 1 : what.size();
      const std::string_view token = std::string_view(what).substr(start, end - start);
      if (token.size() > kTokenExcerptBytes)
        what = what.substr(0, start) + platform::utf8::excerpt(lossy_text(token), kTokenExcerptBytes) + what.substr(end);
    }
    return platform::utf8::excerpt(lossy_text(what));
  }

  ParsedExport& out_;
  int depth_ = 0;
  Key key_ = Key::other;
  bool sessions_list_ = false;
  uint64_t next_index_ = 0;
  json element_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
};

// ---- import: writing ----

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
  ExportReader reader(parsed);
  if (!json::sax_parse(text.data(), text.data() + text.size(), &reader)) {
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
    for (const auto& in : parsed.sessions) occurrences[in.record.id]++;
    for (size_t i = 0; i < k; i++) repeated_id[i] = occurrences[parsed.sessions[i].record.id] > 1;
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
    ParsedExport::Incoming& in = parsed.sessions.front();
    SessionRecord& record = in.record;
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
