#include "session_store/transfer.h"

#include <algorithm>

#include "platform/events.h"
#include "platform/json_limits.h"
#include "session_store/db.h"
#include "session_store/files.h"
#include "session_store/model.h"
#include "session_store/sessions.h"

namespace session_store {

namespace {

constexpr const char* kTarget = "session_store::transfer";

// Reads the export's JSON text; the error is the reader's own description with its line and
// column. A hostile nesting depth is refused before the recursive reader sees it.
vq::Result<json, std::string> parse_export_json(const std::string& text) {
  if (auto deep = platform::json::depth_error(text)) return vq::fail(*deep);
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 1: ..."
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      what = what.substr(close + 2);
    return vq::fail(what);
  }
}

auto db_fail(const db::SqlError& e) { return vq::fail(database_error(e)); }

}  // namespace

vq::Result<ExportText, StoreError> export_sessions(Store& store, const std::optional<std::vector<std::string>>& ids,
                                                   const std::string& app_version) {
  json sessions = json::array();
  if (ids) {
    for (const auto& id : *ids) {
      auto s = get_session(store.conn, id);
      if (!s) return vq::fail(s.error());
      if (*s) sessions.push_back(model::session_to_json(**s));
    }
  } else {
    std::vector<UnreadableSession> unreadable;
    auto all = list_sessions_json(store, &unreadable);
    if (!all) return vq::fail(all.error());
    for (const auto& u : unreadable)
      diag::warn(kTarget, "a session that cannot be read is not exported", {{"id", u.id}, {"error", u.reason}});
    sessions = std::move(*all);
  }
  ExportText out;
  out.sessions = sessions.size();
  json file = json::object();
  file["appVersion"] = app_version;
  file["documents"] = json::array();
  file["exportedAt"] = now_ms();
  file["format"] = kExportFormat;
  file["sessions"] = std::move(sessions);
  file["version"] = kExportVersion;
  out.text = file.dump(2, ' ', false, json::error_handler_t::replace);
  return out;
}

vq::Result<ImportReport, StoreError> import_sessions(Store& store, const std::string& text) {
  auto parsed = parse_export_json(text);
  if (!parsed) return vq::fail(StoreError::invalid("not a Velquin export file (invalid JSON: " + parsed.error() + ")"));
  const json& file = *parsed;
  if (!file.is_object()) return vq::fail(StoreError::invalid("this file is not a Velquin export"));
  auto format = file.find("format");
  if (format == file.end() || !format->is_string() || format->get_ref<const std::string&>() != kExportFormat)
    return vq::fail(StoreError::invalid("this file is not a Velquin export"));
  int64_t version = 0;
  if (auto v = file.find("version"); v != file.end()) {
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      version = u <= uint64_t(INT64_MAX) ? int64_t(u) : 0;
    } else if (v->is_number_integer()) {
      version = v->get<int64_t>();
    }
  }
  if (version != kExportVersion)
    return vq::fail(StoreError::invalid("this export is version " + std::to_string(version) + "; this Velquin reads version " +
                                        std::to_string(kExportVersion) + " and older"));
  auto list = file.find("sessions");
  if (list == file.end() || !list->is_array()) return vq::fail(StoreError::invalid("the export has no list of sessions"));

  ImportReport report;
  struct Incoming {
    size_t index;
    SessionRecord record;
  };
  std::vector<Incoming> incoming;
  for (size_t i = 0; i < list->size(); i++) {
    const json& element = (*list)[i];
    auto record = model::session_from_json(element);
    if (!record) {
      std::optional<std::string> id;
      if (element.is_object())
        if (auto it = element.find("id"); it != element.end() && it->is_string()) id = it->get<std::string>();
      report.skipped.push_back({i, std::move(id), record.error()});
      continue;
    }
    incoming.push_back({i, std::move(*record)});
  }

  db::Connection& conn = store.conn;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return vq::fail(database_error(tx.error()));
  auto max = db::query_int(conn, "SELECT COALESCE(MAX(ord), 0) FROM sessions");
  if (!max) return vq::fail(database_error(max.error()));
  auto taken = conn.prepare("SELECT COUNT(*) FROM sessions WHERE id = ?1");
  if (!taken) return vq::fail(database_error(taken.error()));
  const int64_t k = int64_t(incoming.size());
  for (int64_t i = 0; i < k; i++) {
    Incoming& in = incoming[size_t(i)];
    SessionRecord& record = in.record;
    const int64_t ord = *max + k - i;  // the file's order, on top of the list
    auto stored = get_session(conn, record.id);
    if (!stored) return vq::fail(stored.error());
    if (*stored) {
      if (model::canonical_json(model::session_to_json(**stored)) ==
          model::canonical_json(model::session_to_json(record))) {
        report.identical_skipped++;
        continue;
      }
      // A different session holds the id: keep this one as a copy under the first free
      // "-imported-{n}" id. Longer numbers only make longer ids, so an id that breaks the
      // length limit ends the search.
      std::optional<std::string> copy_id;
      for (int n = 1; n <= kMaxCopyNumber && !copy_id; n++) {
        std::string candidate = record.id + "-imported-" + std::to_string(n);
        if (!model::is_valid_id(candidate)) break;
        if (auto b = taken->bind_all({candidate}); !b) return db_fail(b.error());
        auto row = taken->step();
        if (!row) return db_fail(row.error());
        auto count = *row ? taken->get_int(0) : db::SqlResult<int64_t>(int64_t(0));
        taken->reset();
        if (!count) return db_fail(count.error());
        if (*count == 0) copy_id = std::move(candidate);
      }
      if (!copy_id) {
        report.skipped.push_back({in.index, record.id,
                                  "a different session with this id is already stored, and no free id for a copy "
                                  "could be made from it"});
        continue;
      }
      record.id = std::move(*copy_id);
      record.title += " (imported)";
      report.imported_as_copies++;
    }
    report.entries += record.timeline ? record.timeline->size() : 0;
    if (auto w = replace_session(conn, record, ord); !w) return vq::fail(w.error());
    report.imported++;
  }
  taken = db::Statement();
  if (auto c = tx->commit(); !c) return vq::fail(database_error(c.error()));
  std::stable_sort(report.skipped.begin(), report.skipped.end(),
                   [](const SkippedSession& a, const SkippedSession& b) { return a.index < b.index; });
  return report;
}

}  // namespace session_store
