#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "app/app.h"
#include "app/environment.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "files_links.h"
#include "platform/utf8.h"
#include "session_store/files.h"
#include "purge_cli.h"
#include "servers.h"
#include "session_store/legacy.h"
#include "session_store/purge.h"
#include "settings/keystore.h"
#include "settings/settings.h"
#include "session_store/transfer.h"
#include "session_store/sessions.h"

namespace desktop {

namespace fs = std::filesystem;
namespace ss = session_store;

namespace {

constexpr const char* kTarget = "desktop::store";

ipc::OJson opt_json(const std::optional<int64_t>& v) { return v ? ipc::OJson(*v) : ipc::OJson(nullptr); }
ipc::OJson opt_json(const std::optional<std::string>& v) { return v ? ipc::OJson(*v) : ipc::OJson(nullptr); }

// A backup's time stamp as the user's local date and time.
std::string local_time_text(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::to_string(ms);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string plural(uint64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// What the damaged file still gave back, and what it could not.
std::string salvage_text(const ss::Recovery& r) {
  if (r.readable == 0 && r.unreadable == 0 && r.unreadable_entries == 0 && r.recovered_entries == 0) return "";
  std::string text = " From the damaged file Velquin read back " + plural(r.readable, "session", "sessions");
  if (r.restored_from && r.readable > 0) text += " (" + std::to_string(r.salvaged) + " of them newer than the backup)";
  text += "; " + plural(r.unreadable, "session", "sessions") + " in it could not be read.";
  if (r.recovered_entries > 0) {
    // The transcripts of sessions whose own record was lost.
    text += " " + plural(r.recovered_entries, "transcript entry", "transcript entries") +
            " of sessions that could not be read came back";
    if (r.recovered_sessions > 0)
      text += ", under " + plural(r.recovered_sessions, "session", "sessions") + " titled \"" + ss::kRecoveredTitle +
              "\" (with the times of their entries)";
    text += ".";
  }
  if (r.unreadable_entries > 0)
    text += " " + plural(r.unreadable_entries, "transcript entry", "transcript entries") + " could not be read either.";
  return text;
}

void add_text(std::optional<std::string>& to, const std::string& text) { to = to ? *to + " " + text : text; }

std::optional<std::string> recovery_notice(const ss::OpenReport& report) {
  std::optional<std::string> text;
  if (const auto& r = report.recovery) {
    if (r->restored_from) {
      text = "Your saved sessions file was damaged. Velquin restored the newest backup (" +
             fs::path(*r->restored_from).filename().string() + "). The damaged file was kept at " + r->kept_at + ".";
      // What the backup cannot hold: everything saved after it.
      *text += r->restored_stamp ? " The backup is from " + local_time_text(*r->restored_stamp) +
                                       "; changes saved after that may be missing."
                                 : " Changes saved after that backup may be missing.";
      *text += salvage_text(*r);
    } else if (r->restore_error) {
      text = "Your saved sessions file was damaged and Velquin could not restore a backup (" + *r->restore_error +
             "), so it started a new, empty one. The damaged file was kept at " + r->kept_at +
             " in case it can be repaired." + salvage_text(*r);
    } else {
      text = "Your saved sessions file was damaged and no backup was available, so Velquin started a new, empty one. "
             "The damaged file was kept at " + r->kept_at + " in case it can be repaired." + salvage_text(*r);
    }
  }
  if (report.kept_put_back)
    add_text(text, "When Velquin last quit, something that was not your saved sessions file stood at its name, so "
                   "Velquin kept your sessions in " + *report.kept_put_back + ". It has put them back now; nothing was lost.");
  for (const auto& kept : report.kept_merged)
    add_text(text, "When Velquin last quit, something that was not your saved sessions file stood at its name, so "
                   "Velquin kept your sessions in " + kept + ". Another sessions file stood at the name when it started "
                   "again: the sessions of the kept copy that it lacked, or held in an older state, were added to it.");
  if (report.backup_error) {
    std::string backup = "Velquin could not make today's backup of your saved sessions (" + *report.backup_error +
                         "). Your sessions are saved; Velquin will try again the next time it starts.";
    text = text ? *text + " " + backup : backup;
  }
  return text;
}

// Sessions the list had to leave out: the user hears of them once through the notice; the
// rows stay in the database untouched.
void note_unreadable(StoreHub& hub, const std::vector<ss::UnreadableSession>& unreadable) {
  std::string ids;
  for (const auto& u : unreadable) {
    diag::warn(kTarget, "a saved session could not be read", {{"id", u.id}, {"error", u.reason}});
    ids += (ids.empty() ? "\"" : ", \"") + u.id + "\"";
  }
  const size_t n = unreadable.size();
  std::string text = "Velquin could not read " + std::to_string(n) + (n == 1 ? " saved session (" : " saved sessions (") +
                     ids + "), so the list leaves " + (n == 1 ? "it" : "them") +
                     " out. Nothing was deleted; an export or a backup keeps the rest safe.";
  if (hub.reported_unreadable == ids) return;
  hub.reported_unreadable = ids;
  hub.notice = hub.notice ? *hub.notice + " " + text : text;
}

}  // namespace

vq::Result<std::pair<fs::path, bool>, std::string> data_root() {
  if (auto dir = env_value("CVL_DATA_DIR")) {
    const fs::path p(*dir);
    struct stat st;
    if (p.is_absolute() && ::stat((p / ".cvl-data-test-root").c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return std::pair{p, true};
    return vq::fail(std::string("CVL_DATA_DIR must be an absolute folder containing a .cvl-data-test-root file"));
  }
  auto base = platform::folders::local_app_data();
  if (!base) return vq::fail(base.error());
  return std::pair{base.value() / "Corvalent" / "data", false};
}

std::string replaced_text(const fs::path& db_path) {
  return "The saved sessions file " + db_path.string() +
         " was replaced by another program (a restore or sync tool) while Velquin had it open, so this change was "
         "not saved. Velquin now uses the file that is there now; make the change again to save it there.";
}

std::string put_back_text(const fs::path& db_path, const std::optional<std::string>& set_aside) {
  if (set_aside)
    return "The saved sessions file " + db_path.string() + " was replaced by a file that is not a sessions database (" +
           "Velquin kept it at " + *set_aside + "). Velquin put your sessions back from the copy it still had open; "
           "nothing was lost.";
  return "The saved sessions file " + db_path.string() +
         " was deleted or moved away by another program while Velquin had it open. Velquin put it back from the copy "
         "it still had open; nothing was lost.";
}

namespace {

std::string not_put_back_text(const fs::path& db_path, const std::string& why) {
  return "The saved sessions file " + db_path.string() +
         " was deleted or moved away by another program, and Velquin could not put it back (" + why +
         "), so this change could not be saved there. Velquin still has your sessions open and tries again with "
         "every change; keep Velquin running until one is saved.";
}

std::string blocked_text(const fs::path& db_path) {
  return "The saved sessions file " + db_path.string() +
         " was replaced by something that is not a file (a link, a folder or a pipe), so this change could not be "
         "saved there. Velquin still has your sessions open: remove what is at that name, and Velquin puts your "
         "sessions back with your next change. If Velquin quits first, it keeps them in a copy beside it and puts "
         "them back when it starts again.";
}

std::string no_access_text(const fs::path& db_path) {
  return "Velquin is not allowed to reach the saved sessions file " + db_path.string() +
         " (permission denied: the permissions of its folder were changed), so this change could not be saved there. "
         "Nothing is lost: Velquin still has your sessions open. Give your user account read and write access to " +
         db_path.parent_path().string() + " again, and Velquin saves with your next change; do not delete anything there.";
}

std::string header_put_back_text(const fs::path& db_path) {
  return "The beginning of the saved sessions file " + db_path.string() +
         " was overwritten by another program while Velquin had it open. Velquin wrote it back as it had last "
         "saved it; nothing was lost.";
}

std::string cut_text(const fs::path& db_path) {
  return "The saved sessions file " + db_path.string() +
         " was cut short or emptied by another program while Velquin had it open.";
}

std::string damaged_in_use_text(const fs::path& db_path) {
  return "Velquin found the saved sessions file " + db_path.string() + " damaged while it was in use.";
}

bool is_damage(const ss::StoreError& e) {
  if (e.kind != ss::StoreError::Kind::Database) return false;
  const int primary = e.code & 0xff;
  return primary == 11 /* SQLITE_CORRUPT */ || primary == 26 /* SQLITE_NOTADB */ ||
         e.text.find("database disk image is malformed") != std::string::npos ||
         e.text.find("file is not a database") != std::string::npos;
}

// The open file turned out damaged: it is set aside with its log and recovered as an opening
// does, at once; the page's next save is refused so that it saves its session in progress whole.
void recover_now(StoreHub& hub, const std::string& why) {
  if (!hub.store) return;
  ss::Store old = std::move(*hub.store);
  hub.store.reset();
  hub.kept_open.reset();
  auto r = ss::recover_database(std::move(old), ss::migrations());
  if (!r) {
    hub.last_error = ss::store_error_text(r.error());
    diag::warn(kTarget, "the damaged session database could not be recovered", {{"error", *hub.last_error}});
    return;
  }
  std::optional<std::string> text = why;
  if (auto notice = recovery_notice(r->report)) add_text(text, *notice);
  add_text(hub.notice, *text);
  hub.report = std::move(r->report);
  hub.store = std::move(r->store);
  hub.reopened_after_replacement = true;
  hub.last_error.reset();
  diag::warn(kTarget, "the session database was damaged in use and was recovered", {});
}

void add_notice(std::optional<std::string>& to, const std::string& text) { to = to ? *to + " " + text : text; }

// The open database goes back under its name; the store goes on with the file put back. True
// when another program's database stood there by then, and that is what was opened.
bool put_back(StoreHub& hub, const fs::path& db_path) {
  auto back = ss::put_back_database(*hub.store, ss::migrations());
  if (!back) {
    const std::string why = ss::store_error_text(back.error());
    hub.kept_open = not_put_back_text(db_path, why);
    diag::warn(kTarget, "the session database had gone and could not be put back", {{"error", why}});
    return false;
  }
  ss::Store old = std::move(*hub.store);
  ss::close_replaced(std::move(old));
  const bool replaced = !back->report.put_back;
  if (replaced) hub.reopened_after_replacement = true;
  else add_notice(hub.file_notice, put_back_text(db_path, back->report.set_aside));
  if (auto notice = recovery_notice(back->report)) add_notice(hub.notice, *notice);
  hub.report = std::move(back->report);
  hub.store = std::move(back->store);
  hub.kept_open.reset();
  hub.last_error.reset();
  return replaced;
}

// What became of the open store's file since the last command. True when another program put
// another database in its place: the store closed, or opened that one.
bool follow_the_file(StoreHub& hub) {
  if (!hub.store) return false;
  const fs::path db_path = hub.store->data_dir / ss::kDatabaseName;
  switch (ss::database_name_state(*hub.store)) {
    case ss::DatabaseName::same:
      hub.kept_open.reset();
      // The name still stands for the store's file; what another program wrote into it is next.
      switch (ss::changed_in_place(*hub.store)) {
        case ss::InPlace::same:
          return false;
        case ss::InPlace::header:
          if (ss::restore_first_page(*hub.store)) {
            add_notice(hub.file_notice, header_put_back_text(db_path));
            return false;
          }
          [[fallthrough]];
        case ss::InPlace::cut:
          // What the log and the rest of the file hold is read back; the open database cannot
          // put back pages that are gone from its own file.
          diag::warn(kTarget, "the session database was cut short in place", {{"path", db_path.string()}});
          recover_now(hub, cut_text(db_path));
          return true;
        case ss::InPlace::rewritten: {
          // A copy written over the file in place: the user's file, as with one renamed over
          // it. The store's log was written for the old content and goes with the store.
          ss::Store old = std::move(*hub.store);
          hub.store.reset();
          ss::close_replaced(std::move(old));
          hub.reopened_after_replacement = true;
          diag::warn(kTarget, "the session database was written over in place by another program", {{"path", db_path.string()}});
          return true;
        }
      }
      return false;
    case ss::DatabaseName::no_access:
      hub.kept_open = no_access_text(db_path);
      return false;
    case ss::DatabaseName::blocked:
      hub.kept_open = blocked_text(db_path);
      return false;
    case ss::DatabaseName::gone:
    case ss::DatabaseName::unusable:
      return put_back(hub, db_path);
    case ss::DatabaseName::other: {
      // A restore or sync tool put another file in its place: what the store would write now
      // would go into a file nobody reads again.
      ss::Store old = std::move(*hub.store);
      hub.store.reset();
      ss::close_replaced(std::move(old));
      hub.kept_open.reset();
      hub.reopened_after_replacement = true;
      diag::warn(kTarget, "the session database was replaced by another program", {{"path", db_path.string()}});
      return true;
    }
  }
  return false;
}

}  // namespace

vq::Result<void, std::string> ensure_store_open(StoreHub& hub) {
  follow_the_file(hub);
  if (hub.store) {
    // The lock file orders the openings of other instances; one a cleaner removed is made again.
    hub.store->lock.keep_lock_file();
    return {};
  }
  auto root = data_root();
  if (!root) {
    hub.last_error = root.error();
    return vq::fail(root.error());
  }
  hub.test_root = root->second;
  hub.data_dir = root->first;
  auto opened = ss::open_store(root->first, ss::migrations());
  if (!opened) {
    std::string text = ss::store_error_text(opened.error());
    hub.last_error = text;
    diag::warn(kTarget, "the session database could not be opened", {{"error", text}});
    return vq::fail(text);
  }
  if (auto notice = recovery_notice(opened->report)) hub.notice = notice;
  hub.report = std::move(opened->report);
  hub.store = std::move(opened->store);
  hub.last_error.reset();
  return {};
}

namespace {

// Opens the store for a change. The page's changes (`page`) were made against the file it
// loaded: after another program replaced that file, the first is refused, and the page then
// saves what it holds into the file now in place. An import or a migration only adds to
// whatever file is there.
vq::Result<void, std::string> open_for_change(StoreHub& hub, bool page) {
  if (auto r = ensure_store_open(hub); !r) return r;
  if (hub.kept_open) return vq::fail(*hub.kept_open);
  if (page && hub.reopened_after_replacement) {
    hub.reopened_after_replacement = false;
    return vq::fail(replaced_text(hub.store->data_dir / ss::kDatabaseName));
  }
  return {};
}

// A change is acknowledged only once it is in the file named "velquin.db": a file deleted or
// moved away meanwhile is put back with the change in it; one another program replaced took
// the change with it, and the change is refused.
vq::Result<void, std::string> confirm_change(StoreHub& hub, bool page) {
  if (!hub.store || ss::database_name_state(*hub.store) == ss::DatabaseName::same) return {};
  const fs::path db_path = hub.store->data_dir / ss::kDatabaseName;
  if (follow_the_file(hub)) {
    (void)ensure_store_open(hub);
    if (page) hub.reopened_after_replacement = false;  // this refusal tells the page
    return vq::fail(replaced_text(db_path));
  }
  if (hub.kept_open) return vq::fail(*hub.kept_open);
  return {};
}

// An import or a migration that met a damaged file: recovered now, to be done again.
std::string recovered_refusal(StoreHub& hub) {
  const fs::path db_path = hub.store->data_dir / ss::kDatabaseName;
  recover_now(hub, damaged_in_use_text(db_path));
  return damaged_in_use_text(db_path) + " It was set aside and your sessions were read back from it, so this was not "
                                        "done; try it again.";
}

// Every command ends with the file noted as the store leaves it (its log emptied when no
// reader holds it), so that the next one tells another program's changes from its own.
struct Settle {
  StoreHub& hub;
  explicit Settle(StoreHub& h) : hub(h) {}
  Settle(const Settle&) = delete;
  ~Settle() {
    if (hub.store && ss::database_name_state(*hub.store) == ss::DatabaseName::same) ss::settle_file(*hub.store);
  }
};

}  // namespace

StoreHub::~StoreHub() { close_store(*this); }

std::string store_error_text(const StoreHub& hub, const ss::StoreError& e) {
  if (e.kind == ss::StoreError::Kind::Database && (e.code & 0xff) == 5 /* SQLITE_BUSY */ && hub.data_dir)
    return "the session database " + (*hub.data_dir / ss::kDatabaseName).string() +
           " is locked by another program that is writing to it, so this change was not saved; close that program "
           "or wait until it has finished, then try again";
  return ss::store_error_text(e);
}

void close_store(StoreHub& hub) {
  std::lock_guard lock(hub.mutex);
  // A file deleted or moved away is put back before the last copy of it closes.
  if (hub.store) follow_the_file(hub);
  if (!hub.store) return;
  // Nothing usable at the name (a folder, a pipe, a link, or a file that could not be put
  // back): the open data would go with the last handle of a deleted file. It is kept beside the
  // name, and the next start puts it back.
  if (const auto state = ss::database_name_state(*hub.store);
      state == ss::DatabaseName::blocked || state == ss::DatabaseName::gone || state == ss::DatabaseName::unusable) {
    auto kept = ss::keep_open_database(*hub.store);
    if (!kept) diag::error(kTarget, "the open sessions could not be kept at exit", {{"error", ss::store_error_text(kept.error())}});
  }
  ss::Store s = std::move(*hub.store);
  hub.store.reset();
  ss::checkpoint_wal(std::move(s));
}

ipc::OJson store_status_body(StoreHub& hub) {
  std::lock_guard lock(hub.mutex);
  Settle settle{hub};
  auto opened = ensure_store_open(hub);
  std::optional<ss::StoreStats> stats;
  if (hub.store) {
    auto s = ss::store_stats(*hub.store);
    if (!s && is_damage(s.error())) {
      recover_now(hub, damaged_in_use_text(hub.store->data_dir / ss::kDatabaseName));
      if (hub.store) s = ss::store_stats(*hub.store);
    }
    if (s) stats = *s;
  }
  std::optional<std::string> notice = std::move(hub.notice);
  hub.notice.reset();
  if (hub.file_notice) add_notice(notice, *hub.file_notice);
  hub.file_notice.reset();
  ipc::OJson out = ipc::OJson::object();
  out["ready"] = opened.ok() && stats.has_value();
  out["error"] = opened.ok() ? ipc::OJson(nullptr) : ipc::OJson(opened.error());
  out["mode"] = hub.test_root ? "test" : "production";
  out["dataDir"] = hub.data_dir ? ipc::OJson(hub.data_dir->string()) : ipc::OJson(nullptr);
  out["schemaVersion"] = stats ? stats->schema_version : 0;
  out["sessions"] = stats ? stats->sessions : 0;
  out["entries"] = stats ? stats->entries : 0;
  out["dbBytes"] = stats ? stats->db_bytes : 0;
  out["backups"] = stats ? stats->backups : 0;
  out["legacyMigratedAt"] = stats ? opt_json(stats->legacy_migrated_at) : ipc::OJson(nullptr);
  out["migratedFrom"] = hub.report ? opt_json(hub.report->migrated_from) : ipc::OJson(nullptr);
  out["notice"] = opt_json(notice);
  return out;
}

vq::Result<std::string, std::string> store_list_body(StoreHub& hub) {
  std::lock_guard lock(hub.mutex);
  Settle settle{hub};
  if (auto r = ensure_store_open(hub); !r) return vq::fail(r.error());
  std::vector<ss::UnreadableSession> unreadable;
  auto list = ss::list_sessions_text(*hub.store, &unreadable);
  if (!list && is_damage(list.error())) {
    // Never "malformed" twice: the file is recovered now, and the list read from the result.
    recover_now(hub, damaged_in_use_text(hub.store->data_dir / ss::kDatabaseName));
    if (!hub.store) return vq::fail(hub.last_error.value_or(ss::store_error_text(list.error())));
    unreadable.clear();
    list = ss::list_sessions_text(*hub.store, &unreadable);
  }
  if (!list) return vq::fail(ss::store_error_text(list.error()));
  if (!unreadable.empty()) note_unreadable(hub, unreadable);
  return std::move(*list);
}

namespace {

// Called with the hub locked and the store open.
void write_session_alive(StoreHub& hub, const std::string& id, std::int64_t at_ms) {
  if (!hub.store) return;
  auto st = hub.store->conn.prepare(
      "UPDATE sessions SET extra = json_set(CASE WHEN json_valid(extra) THEN extra ELSE '{}' END, '$.aliveAt', ?1) "
      "WHERE id = ?2 AND status = 'live' AND coalesce(json_extract(CASE WHEN json_valid(extra) THEN extra END, "
      "'$.aliveAt'), 0) < ?1");
  if (!st) {
    diag::warn(kTarget, "the live session's heartbeat was not stored", {{"error", st.error().message}});
    return;
  }
  auto bound = st.value().bind_all({ss::db::Value(static_cast<int64_t>(at_ms)), ss::db::Value(id)});
  auto ran = bound ? st.value().run() : bound;
  if (!ran) diag::warn(kTarget, "the live session's heartbeat was not stored", {{"error", ran.error().message}});
}

}  // namespace

vq::Result<ipc::OJson, std::string> store_apply_body(StoreHub& hub, const ipc::Json& delta_value) {
  // A malformed change fails before the database is touched, even when it cannot be opened.
  auto delta = ss::delta_from_json(delta_value);
  if (!delta) return vq::fail("invalid change: " + delta.error());
  std::lock_guard lock(hub.mutex);
  if (hub.closing) return vq::fail(std::string(kClosingText));
  Settle settle{hub};
  if (auto r = open_for_change(hub, true); !r) return vq::fail(r.error());
  auto applied = ss::apply_delta(*hub.store, *delta);
  if (!applied && is_damage(applied.error())) {
    // The file is recovered now; the page then saves what it holds into the result, its
    // session in progress whole, as after a replacement.
    const fs::path db_path = hub.store->data_dir / ss::kDatabaseName;
    recover_now(hub, damaged_in_use_text(db_path));
    if (!hub.store) return vq::fail(hub.last_error.value_or(store_error_text(hub, applied.error())));
    hub.reopened_after_replacement = false;
    return vq::fail(replaced_text(db_path));
  }
  if (!applied) return vq::fail(store_error_text(hub, applied.error()));
  // The page's copy of a live session carries the heartbeat it knew of: the host's newer one stays.
  if (hub.alive) write_session_alive(hub, hub.alive->first, hub.alive->second);
  if (auto c = confirm_change(hub, true); !c) return vq::fail(c.error());
  if (!hub.file_notice) return ipc::OJson(nullptr);
  ipc::OJson out = ipc::OJson::object();
  out["notice"] = *hub.file_notice;
  hub.file_notice.reset();
  return out;
}

void note_session_alive(StoreHub& hub, const std::string& id, std::int64_t at_ms) {
  std::lock_guard lock(hub.mutex);
  if (hub.closing) return;
  Settle settle{hub};
  hub.alive = std::make_pair(id, at_ms);
  if (!ensure_store_open(hub)) return;
  // A file another program put in place waits for the page's save of the whole live session.
  if (hub.kept_open || hub.reopened_after_replacement) return;
  write_session_alive(hub, id, at_ms);
}

namespace {

// The sessions a migration or an import left out, with why.
ipc::OJson skipped_json(const std::vector<ss::SkippedSession>& items) {
  ipc::OJson skipped = ipc::OJson::array();
  for (const auto& item : items) {
    ipc::OJson o = ipc::OJson::object();
    o["index"] = item.index;
    o["id"] = opt_json(item.id);
    o["reason"] = item.reason;
    skipped.push_back(std::move(o));
  }
  return skipped;
}

ipc::OJson legacy_report_json(const ss::LegacyReport& r) {
  ipc::OJson out = ipc::OJson::object();
  out["alreadyDone"] = r.already_done;
  out["sessions"] = r.sessions;
  out["entries"] = r.entries;
  out["alreadyPresent"] = r.already_present;
  out["skipped"] = skipped_json(r.skipped);
  out["hash"] = r.hash;
  out["backupFile"] = opt_json(r.backup_file);
  out["verified"] = r.verified;
  return out;
}

}  // namespace

vq::Result<ipc::OJson, std::string> store_migrate_legacy_body(StoreHub& hub, const std::string& raw) {
  std::lock_guard lock(hub.mutex);
  Settle settle{hub};
  if (auto r = open_for_change(hub, false); !r) return vq::fail(r.error());
  auto report = ss::migrate_legacy(*hub.store, raw);
  if (!report && is_damage(report.error())) return vq::fail(recovered_refusal(hub));
  if (!report) return vq::fail(store_error_text(hub, report.error()));
  if (auto c = confirm_change(hub, false); !c) return vq::fail(c.error());
  return legacy_report_json(*report);
}

// ---- export and import ----

namespace {

constexpr const char* kAppVersion = "0.1.0";
constexpr std::uint64_t kImportLimit = 268'435'456;  // 256 MiB

std::string os_error(int err) { return ss::io_error_text(std::error_code(err, std::generic_category())); }

ipc::OJson import_report_json(const ss::ImportReport& r) {
  ipc::OJson out = ipc::OJson::object();
  out["imported"] = r.imported;
  out["entries"] = r.entries;
  out["identicalSkipped"] = r.identical_skipped;
  out["importedAsCopies"] = r.imported_as_copies;
  out["skipped"] = skipped_json(r.skipped);
  // "skipped" lists only the first ones; the page counts from this.
  out["skippedTotal"] = r.skipped_total;
  // Members this version does not know, left out of the sessions for their size (only when
  // there were any: the report keeps its shape otherwise).
  if (r.left_out > 0) out["leftOut"] = r.left_out;
  return out;
}

// The extension rule of the import: text after the last "."; none for a name whose only "."
// leads, and for "..".
std::optional<std::string> extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::string export_stamp(std::string_view stamp) {
  std::string out;
  for (char c : stamp) {
    if ((c >= '0' && c <= '9') || c == '-') out += c;
    if (out.size() == 10) break;
  }
  return out;
}

vq::Result<std::string, std::string> store_export_body(StoreHub& hub, const std::optional<std::vector<std::string>>& ids,
                                                       std::string_view stamp) {
  const std::string clean = export_stamp(stamp);
  ss::ExportText exported;
  {
    std::lock_guard lock(hub.mutex);
    Settle settle{hub};
    if (auto r = ensure_store_open(hub); !r) return vq::fail(r.error());
    auto e = ss::export_sessions(*hub.store, ids, kAppVersion);
    if (!e && is_damage(e.error())) {
      recover_now(hub, damaged_in_use_text(hub.store->data_dir / ss::kDatabaseName));
      if (!hub.store) return vq::fail(hub.last_error.value_or(ss::store_error_text(e.error())));
      e = ss::export_sessions(*hub.store, ids, kAppVersion);
    }
    if (!e) return vq::fail(ss::store_error_text(e.error()));
    exported = std::move(*e);
  }
  // The file is written without the lock.
  auto folder = downloads_folder();
  if (!folder) return vq::fail(std::string("there is no Downloads folder"));
  if (!platform::files::create_private_folders(*folder).ok()) {
    return vq::fail("cannot create " + folder->string() + ": " + ss::io_error_text(std::error_code(errno, std::generic_category())));
  }
  const std::string name = std::string(ids ? "velquin-sessions-" : "velquin-export-") + clean + ".json";
  const std::string stem = name.substr(0, name.rfind('.')), ext = name.substr(name.rfind('.'));
  fs::path candidate = *folder / name;
  for (unsigned long n = 1;; ++n) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) break;  // anything unreadable counts as free
    candidate = *folder / (stem + " (" + std::to_string(n) + ")" + ext);
  }
  if (auto w = ss::write_file_atomic(candidate, exported.text); !w) return vq::fail(ss::store_error_text(w.error()));
  diag::info(kTarget, "sessions exported", {{"path", candidate.string()}, {"sessions", std::to_string(exported.sessions)}});
  return candidate.string();
}

vq::Result<std::string, std::string> read_import_text(const fs::path& path, std::uint64_t limit) {
  // The shared bounded reader: no blocking on a FIFO or device, regular files only.
  auto read = platform::files::read_regular_file(path, limit, "an export file");
  if (!read.ok()) {
    const auto& e = read.error();
    using Kind = platform::files::ReadError::Kind;
    if (e.kind == Kind::NotRegular) return vq::fail(std::string("that is not an ordinary file"));
    if (e.kind == Kind::TooLarge) return vq::fail(std::string("that file is larger than the 256 MB limit"));
    return vq::fail("cannot read the file as text: " + (e.os_error != 0 ? os_error(e.os_error) : e.text));
  }
  if (!platform::utf8::valid(read.value())) return vq::fail(std::string("cannot read the file as text: stream did not contain valid UTF-8"));
  return std::move(read).value();
}

vq::Result<ipc::OJson, std::string> store_import_body(StoreHub& hub, const std::string& path_text) {
  const fs::path path(path_text);
  if (!path.is_absolute()) return vq::fail(std::string("the file path must be absolute"));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return vq::fail("cannot read " + path_text + ": " + os_error(errno));
  if (S_ISDIR(st.st_mode)) return vq::fail(std::string("that is a folder: choose the export file in it (a .json file)"));
  if (!S_ISREG(st.st_mode)) return vq::fail(std::string("that is not an ordinary file"));
  if (std::uint64_t(st.st_size) > kImportLimit) return vq::fail(std::string("that file is larger than the 256 MB limit"));
  auto ext = extension_of(path.filename().string());
  std::string lower = ext.value_or("");
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (!ext || lower != "json") return vq::fail(std::string("choose a .json export file"));
  // Read and checked before the store is locked; the sessions are made from the text (which
  // lives until then) one at a time as they are written.
  auto text = read_import_text(path, kImportLimit);
  if (!text) return vq::fail(text.error());
  auto parsed = ss::parse_export(*text);
  if (!parsed) return vq::fail(ss::store_error_text(parsed.error()));

  std::lock_guard lock(hub.mutex);
  Settle settle{hub};
  if (auto r = open_for_change(hub, false); !r) return vq::fail(r.error());
  auto report = ss::import_parsed(*hub.store, std::move(*parsed), &*text);
  if (!report && is_damage(report.error())) return vq::fail(recovered_refusal(hub));
  if (!report) return vq::fail(store_error_text(hub, report.error()));
  if (auto c = confirm_change(hub, false); !c) return vq::fail(c.error());
  return import_report_json(*report);
}

// ---- data inventory and deletion ----

namespace {

namespace pg = ss::purge;

bool plain_file(const fs::path& p, std::uint64_t* size = nullptr) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = std::uint64_t(st.st_size);
  return true;
}

// Copies of the sessions outside the database itself: damaged files set aside at an open and
// the old browser-storage copies. Deleting the sessions removes them too.
std::pair<std::uint64_t, std::uint64_t> other_copies(const std::optional<fs::path>& data_dir) {
  std::uint64_t damaged = 0, legacy = 0;
  if (!data_dir) return {0, 0};
  std::error_code ec;
  for (fs::directory_iterator it(*data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    const bool side = n.size() > 4 && (n.compare(n.size() - 4, 4, "-wal") == 0 || n.compare(n.size() - 4, 4, "-shm") == 0);
    if (n.rfind("velquin.db.corrupt-", 0) == 0 && !side && plain_file(it->path())) damaged++;
  }
  for (fs::directory_iterator it(*data_dir / ss::kMigrationBackups, ec), end; !ec && it != end; it.increment(ec))
    if (pg::is_legacy_backup_file_name(it->path().filename().string()) && plain_file(it->path())) legacy++;
  return {damaged, legacy};
}

}  // namespace

ipc::OJson data_inventory_body(StoreHub& hub) {
  std::optional<ss::StoreStats> stats;
  std::optional<fs::path> data_dir;
  bool test_root = false;
  {
    std::lock_guard lock(hub.mutex);
    Settle settle{hub};
    (void)ensure_store_open(hub);
    if (hub.store) {
      auto s = ss::store_stats(*hub.store);
      if (s) stats = *s;
    }
    data_dir = hub.data_dir;
    test_root = hub.test_root;
  }
  ipc::OJson out = ipc::OJson::object();
  out["sessions"] = stats ? stats->sessions : 0;
  out["entries"] = stats ? stats->entries : 0;
  out["sessionsBytes"] = stats ? stats->db_bytes : 0;
  out["sessionsDir"] = data_dir ? ipc::OJson(ss::lossy_text(data_dir->string())) : ipc::OJson(nullptr);
  out["backups"] = stats ? stats->backups : 0;
  out["mode"] = test_root ? "test" : "production";

  auto settings_path = settings::resolve_settings_path();
  bool settings_present = false, diagnostics_present = false;
  std::uint64_t diagnostics_bytes = 0, profiles = 0;
  std::map<std::string, std::string> profile_names;
  if (settings_path.ok()) {
    settings_present = plain_file(settings_path.value());
    // The profiles as the providers screen shows them: the file's, or the defaults while there is none.
    if (auto loaded = settings::load_settings(settings_path.value()); loaded.ok()) {
      if (settings_present) profiles = loaded.value().profiles.size();
      for (const auto& p : loaded.value().profiles) profile_names[p.id] = p.name;
    }
    fs::path diagnostics = settings_path.value();
    diagnostics.replace_filename("live-diagnostics.jsonl");
    diagnostics_present = plain_file(diagnostics, &diagnostics_bytes);
  }
  out["settingsPath"] = settings_path.ok() ? ipc::OJson(ss::lossy_text(settings_path.value().string())) : ipc::OJson(nullptr);
  out["settingsPresent"] = settings_present;
  out["diagnosticsPresent"] = diagnostics_present;
  out["diagnosticsBytes"] = diagnostics_present ? diagnostics_bytes : 0;
  out["profiles"] = profiles;

  ipc::OJson keys = ipc::OJson::array();
  if (auto listed = settings::list_key_ids(purge_keystore_service()); listed.ok()) {
    for (const auto& k : listed.value()) {
      ipc::OJson o = ipc::OJson::object();
      o["profileId"] = k.id;
      o["target"] = k.target;
      // The user knows a provider by its name; a key whose profile is gone has only its id.
      if (auto named = profile_names.find(k.id); named != profile_names.end()) o["name"] = named->second;
      keys.push_back(std::move(o));
    }
  }
  out["keys"] = std::move(keys);

  auto roots = resolve_purge_roots();
  pg::RuntimesInventory inventory;
  ipc::OJson folders = ipc::OJson::array();
  ipc::OJson others = ipc::OJson::array();
  if (roots.ok()) {
    const fs::path runtimes = roots.value().local / "Corvalent" / "runtimes";
    // What Delete would remove: the files Velquin's installs and downloads recorded, not the
    // models and programs the user put there, which are counted apart.
    inventory = pg::runtimes_inventory(roots.value().local);
    for (const auto& name : inventory.folders) folders.push_back(name);
    for (const auto& o : inventory.others) {
      ipc::OJson one = ipc::OJson::object();
      one["path"] = ss::lossy_text(o.path.string());
      one["bytes"] = o.bytes;
      one["link"] = o.link;
      others.push_back(std::move(one));
    }
    out["modelsPresent"] = !inventory.folders.empty();
    out["modelsDir"] = ss::lossy_text(runtimes.string());
  } else {
    out["modelsPresent"] = false;
    out["modelsDir"] = nullptr;
  }
  out["modelsBytes"] = inventory.bytes;
  out["modelsFolders"] = std::move(folders);
  out["modelsFiles"] = inventory.files;
  // Every other file in the runtimes folder, which Delete leaves in place.
  out["modelsOtherFiles"] = inventory.other_files;
  out["modelsOtherBytes"] = inventory.other_bytes;
  out["modelsOther"] = std::move(others);
  // Where else deleted sessions would live on: damaged copies and old browser-storage copies.
  const auto [damaged, legacy] = other_copies(data_dir);
  out["damagedCopies"] = damaged;
  out["legacyBackups"] = legacy;
  return out;
}

vq::Result<ipc::OJson, std::string> data_delete_body(StoreHub& hub, const std::vector<std::string>& kinds,
                                                     const std::string& confirm,
                                                     const StopLocalServers& stop_local_servers,
                                                     const std::function<std::string()>& clear_page_data) {
  if (confirm != "DELETE") return vq::fail(std::string("deletion was not confirmed"));
  if (kinds.empty()) return vq::fail(std::string("nothing was selected"));
  static const char* const kOrder[] = {"sessions", "settings", "keys", "models"};
  bool chosen[4] = {false, false, false, false};
  for (const auto& k : kinds) {
    auto it = std::find(std::begin(kOrder), std::end(kOrder), k);
    if (it == std::end(kOrder)) return vq::fail("unknown kind of data '" + k + "'");
    chosen[it - std::begin(kOrder)] = true;
  }

  // Every path is resolved before anything is deleted, so a failure leaves all data in place.
  std::optional<fs::path> sessions_dir;
  if (chosen[0]) {
    std::lock_guard lock(hub.mutex);
    if (hub.data_dir) {
      sessions_dir = hub.data_dir;
    } else {
      auto root = data_root();
      if (!root) return vq::fail(root.error());
      sessions_dir = root->first;
    }
  }
  std::optional<fs::path> settings_file;
  if (chosen[1]) {
    auto p = settings::resolve_settings_path();
    if (!p.ok()) return vq::fail(p.error());
    settings_file = p.value();
  }
  std::optional<pg::PurgeRoots> roots;
  // The page's saved data (its preferences, device ids and any old copy of the sessions) goes
  // when both the settings and the sessions do: through the web view when one runs here (it holds
  // the files open), else from its folder, where the roots are.
  const bool page_data = chosen[0] && chosen[1];
  std::optional<fs::path> page_root;
  if (page_data && !clear_page_data) {
    if (auto r = resolve_purge_roots()) page_root = r->local;
  }
  if (chosen[3]) {
    auto r = resolve_purge_roots();
    if (!r) return vq::fail(r.error());
    roots = *r;
  }

  std::vector<pg::PurgeReport> reports;
  if (chosen[0]) {
    std::lock_guard lock(hub.mutex);
    if (hub.store) {
      ss::Store s = std::move(*hub.store);
      hub.store.reset();
      ss::checkpoint_wal(std::move(s));
    }
    pg::PurgeReport report = pg::purge_sessions_in(*sessions_dir, false);
    if (report.errors.empty()) {
      // A new, empty database, marked so that an old browser copy never comes back into it.
      // Whatever became of the old file no longer matters.
      hub.data_dir.reset();
      hub.reopened_after_replacement = false;
      hub.kept_open.reset();
      hub.file_notice.reset();
      if (ensure_store_open(hub)) (void)ss::mark_legacy_done(*hub.store, ss::kSessionsDeletedReason);
    }
    reports.push_back(std::move(report));
  }
  if (chosen[1]) {
    pg::PurgeReport report = pg::purge_settings_file(*settings_file, false);
    if (page_data && clear_page_data) {
      report.deleted.push_back(clear_page_data() + " (the page's saved data, cleared by its web view)");
    } else if (page_root) {
      const pg::PurgeReport page = pg::purge_page_data(*page_root, false);
      auto append = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
        to.insert(to.end(), from.begin(), from.end());
      };
      append(report.deleted, page.deleted);
      append(report.kept, page.kept);
      append(report.errors, page.errors);
    }
    reports.push_back(std::move(report));
  }
  if (chosen[2]) reports.push_back(pg::purge_credentials(purge_keystore_service(), false));
  if (chosen[3]) {
    // A server is stopped only when files it runs go, once the removal has told them by their
    // records (size and SHA-256): a model or program of the user's stays, a recorded file changed
    // since too, and so does the server running it.
    reports.push_back(pg::purge_runtimes(*roots, false, stop_local_servers));
  }
  return ipc::OJson::parse(pg::reports_json(reports));
}

void register_store_commands(ipc::CommandTable& table, App& app) {
  std::weak_ptr<StoreHub> weak = app.hubs().get<StoreHub>();
  auto hub_of = [weak]() {
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: StoreHub");
    return hub;
  };
  table.add_sync("store_status", [hub_of](const ipc::Args&) -> ipc::Reply { return store_status_body(*hub_of()); });
  // The list is written as text straight from the rows: a long history is tens of megabytes.
  table.add_sync_text("store_list", [hub_of](const ipc::Args&) { return store_list_body(*hub_of()); });
  table.add_sync("store_apply", [hub_of](const ipc::Args& args) -> ipc::Reply {
    const ipc::Json delta = args.any("delta");
    auto r = store_apply_body(*hub_of(), delta);
    if (!r) return vq::fail(r.error());
    return std::move(r.value());
  });
  table.add_sync("store_migrate_legacy", [hub_of](const ipc::Args& args) -> ipc::Reply {
    const std::string raw = args.text("raw");
    auto r = store_migrate_legacy_body(*hub_of(), raw);
    if (!r) return vq::fail(r.error());
    return std::move(r.value());
  });
  table.add_sync("store_export", [hub_of](const ipc::Args& args) -> ipc::Reply {
    const auto ids = args.optional_texts("ids");
    const std::string stamp = args.text("stamp");
    auto r = store_export_body(*hub_of(), ids, stamp);
    if (!r) return vq::fail(r.error());
    return ipc::OJson(*r);
  });
  table.add_sync("store_import", [hub_of](const ipc::Args& args) -> ipc::Reply {
    const std::string path = args.text("path");
    auto r = store_import_body(*hub_of(), path);
    if (!r) return vq::fail(r.error());
    return std::move(r.value());
  });
  // The dialog runs while the page's call stays open; it imports nothing itself.
  App* ap = &app;
  table.add_async_blocking("store_import_pick", [ap](const ipc::Args&) -> ipc::Reply {
    auto picker = ap->import_picker;
    if (!picker) return vq::fail(std::string("no file dialog is available"));
    auto picked = picker->pick_import_file();
    if (!picked) return vq::fail(picked.error());
    return *picked ? ipc::OJson(**picked) : ipc::OJson(nullptr);
  });
  // The local runtimes cannot be deleted while their servers run them.
  if (auto servers = app.hubs().find<Servers>()) {
    app.stop_local_servers = [servers](const std::vector<fs::path>& going) {
      provider_setup::servers::servers_stop_using(*servers, going);
    };
  }
  table.add_sync("data_inventory", [hub_of](const ipc::Args&) -> ipc::Reply { return data_inventory_body(*hub_of()); });
  table.add_sync("data_delete", [hub_of, ap](const ipc::Args& args) -> ipc::Reply {
    const auto kinds = args.texts("kinds");
    const std::string confirm = args.text("confirm");
    auto r = data_delete_body(*hub_of(), kinds, confirm, ap->stop_local_servers, ap->clear_page_data);
    if (!r) return vq::fail(r.error());
    return std::move(r.value());
  });
  app.add_shutdown_step("session store", [hub_of] { close_store(*hub_of()); });
}

}  // namespace desktop
