#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "app/app.h"
#include "app/environment.h"
#include "platform/events.h"
#include "platform/folders.h"
#include "files_links.h"
#include "platform/utf8.h"
#include "session_store/files.h"
#include "session_store/legacy.h"
#include "session_store/transfer.h"
#include "session_store/sessions.h"

namespace desktop {

namespace fs = std::filesystem;
namespace ss = session_store;

namespace {

constexpr const char* kTarget = "desktop::store";

// Session JSON objects iterate in key order; the page's copy keeps that order.
ipc::OJson to_ordered(const ss::json& v) {
  switch (v.type()) {
    case ss::json::value_t::object: {
      ipc::OJson o = ipc::OJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o.emplace(it.key(), to_ordered(it.value()));
      return o;
    }
    case ss::json::value_t::array: {
      ipc::OJson a = ipc::OJson::array();
      for (const auto& e : v) a.push_back(to_ordered(e));
      return a;
    }
    case ss::json::value_t::string: return v.get_ref<const std::string&>();
    case ss::json::value_t::boolean: return v.get<bool>();
    case ss::json::value_t::number_integer: return v.get<int64_t>();
    case ss::json::value_t::number_unsigned: return v.get<uint64_t>();
    case ss::json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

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

std::string salvage_text(uint64_t n) {
  if (n == 0) return "";
  return " Velquin brought back " + std::to_string(n) + (n == 1 ? " session" : " sessions") +
         " that it could still read from the damaged file.";
}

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
      *text += salvage_text(r->salvaged);
    } else if (r->restore_error) {
      text = "Your saved sessions file was damaged and Velquin could not restore a backup (" + *r->restore_error +
             "), so it started a new, empty one. The damaged file was kept at " + r->kept_at +
             " in case it can be repaired." + salvage_text(r->salvaged);
    } else {
      text = "Your saved sessions file was damaged and no backup was available, so Velquin started a new, empty one. "
             "The damaged file was kept at " + r->kept_at + " in case it can be repaired." + salvage_text(r->salvaged);
    }
  }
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

vq::Result<void, std::string> ensure_store_open(StoreHub& hub) {
  if (hub.store) return {};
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

void close_store(StoreHub& hub) {
  std::lock_guard lock(hub.mutex);
  if (!hub.store) return;
  ss::Store s = std::move(*hub.store);
  hub.store.reset();
  ss::checkpoint_wal(std::move(s));
}

ipc::OJson store_status_body(StoreHub& hub) {
  std::lock_guard lock(hub.mutex);
  auto opened = ensure_store_open(hub);
  std::optional<std::string> notice = std::move(hub.notice);
  hub.notice.reset();
  std::optional<ss::StoreStats> stats;
  if (hub.store) {
    auto s = ss::store_stats(*hub.store);
    if (s) stats = *s;
  }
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

vq::Result<ipc::OJson, std::string> store_list_body(StoreHub& hub) {
  std::lock_guard lock(hub.mutex);
  if (auto r = ensure_store_open(hub); !r) return vq::fail(r.error());
  std::vector<ss::UnreadableSession> unreadable;
  auto list = ss::list_sessions_json(*hub.store, &unreadable);
  if (!list) return vq::fail(ss::store_error_text(list.error()));
  if (!unreadable.empty()) note_unreadable(hub, unreadable);
  return to_ordered(*list);
}

vq::Result<void, std::string> store_apply_body(StoreHub& hub, const ipc::Json& delta_value) {
  // A malformed change fails before the database is touched, even when it cannot be opened.
  auto delta = ss::delta_from_json(delta_value);
  if (!delta) return vq::fail("invalid change: " + delta.error());
  std::lock_guard lock(hub.mutex);
  if (auto r = ensure_store_open(hub); !r) return vq::fail(r.error());
  auto applied = ss::apply_delta(*hub.store, *delta);
  if (!applied) return vq::fail(ss::store_error_text(applied.error()));
  return {};
}

namespace {

ipc::OJson legacy_report_json(const ss::LegacyReport& r) {
  ipc::OJson skipped = ipc::OJson::array();
  for (const auto& item : r.skipped) {
    ipc::OJson o = ipc::OJson::object();
    o["index"] = item.index;
    o["id"] = opt_json(item.id);
    o["reason"] = item.reason;
    skipped.push_back(std::move(o));
  }
  ipc::OJson out = ipc::OJson::object();
  out["alreadyDone"] = r.already_done;
  out["sessions"] = r.sessions;
  out["entries"] = r.entries;
  out["alreadyPresent"] = r.already_present;
  out["skipped"] = std::move(skipped);
  out["hash"] = r.hash;
  out["backupFile"] = opt_json(r.backup_file);
  out["verified"] = r.verified;
  return out;
}

}  // namespace

vq::Result<ipc::OJson, std::string> store_migrate_legacy_body(StoreHub& hub, const std::string& raw) {
  std::lock_guard lock(hub.mutex);
  if (auto r = ensure_store_open(hub); !r) return vq::fail(r.error());
  auto report = ss::migrate_legacy(*hub.store, raw);
  if (!report) return vq::fail(ss::store_error_text(report.error()));
  return legacy_report_json(*report);
}

// ---- export and import ----

namespace {

constexpr const char* kAppVersion = "0.1.0";
constexpr std::uint64_t kImportLimit = 268'435'456;  // 256 MiB

std::string os_error(int err) { return ss::io_error_text(std::error_code(err, std::generic_category())); }

ipc::OJson import_report_json(const ss::ImportReport& r) {
  ipc::OJson skipped = ipc::OJson::array();
  for (const auto& item : r.skipped) {
    ipc::OJson o = ipc::OJson::object();
    o["index"] = item.index;
    o["id"] = opt_json(item.id);
    o["reason"] = item.reason;
    skipped.push_back(std::move(o));
  }
  ipc::OJson out = ipc::OJson::object();
  out["imported"] = r.imported;
  out["entries"] = r.entries;
  out["identicalSkipped"] = r.identical_skipped;
  out["importedAsCopies"] = r.imported_as_copies;
  out["skipped"] = std::move(skipped);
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
    if (auto r = ensure_store_open(hub); !r) return vq::fail(r.error());
    auto e = ss::export_sessions(*hub.store, ids, kAppVersion);
    if (!e) return vq::fail(ss::store_error_text(e.error()));
    exported = std::move(*e);
  }
  // The file is written without the lock.
  auto folder = downloads_folder();
  if (!folder) return vq::fail(std::string("there is no Downloads folder"));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return vq::fail("cannot create " + folder->string() + ": " + ss::io_error_text(ec));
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
  const std::string prefix = "cannot read the file as text: ";
  // No link is followed and a FIFO or device cannot block the command: only a plain file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return vq::fail(prefix + os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return vq::fail(prefix + os_error(errno));
  if (!S_ISREG(st.st_mode)) return vq::fail(std::string("that is not an ordinary file"));
  std::string text;
  text.reserve(std::min<std::uint64_t>(std::uint64_t(st.st_size), limit));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vq::fail(prefix + os_error(errno));
    }
    if (n == 0) break;
    if (text.size() + std::uint64_t(n) > limit) return vq::fail(std::string("that file is larger than the 256 MB limit"));
    text.append(buf, std::size_t(n));
  }
  if (!platform::utf8::valid(text)) return vq::fail(prefix + "stream did not contain valid UTF-8");
  return text;
}

vq::Result<ipc::OJson, std::string> store_import_body(StoreHub& hub, const std::string& path_text) {
  const fs::path path(path_text);
  if (!path.is_absolute()) return vq::fail(std::string("the file path must be absolute"));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return vq::fail("cannot read " + path_text + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return vq::fail(std::string("that is not an ordinary file"));
  if (std::uint64_t(st.st_size) > kImportLimit) return vq::fail(std::string("that file is larger than the 256 MB limit"));
  auto ext = extension_of(path.filename().string());
  std::string lower = ext.value_or("");
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (!ext || lower != "json") return vq::fail(std::string("choose a .json export file"));
  auto text = read_import_text(path, kImportLimit);
  if (!text) return vq::fail(text.error());

  std::lock_guard lock(hub.mutex);
  if (auto r = ensure_store_open(hub); !r) return vq::fail(r.error());
  auto report = ss::import_sessions(*hub.store, *text);
  if (!report) return vq::fail(ss::store_error_text(report.error()));
  return import_report_json(*report);
}

void register_store_commands(ipc::CommandTable& table, App& app) {
  std::weak_ptr<StoreHub> weak = app.hubs().get<StoreHub>();
  auto hub_of = [weak]() {
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: StoreHub");
    return hub;
  };
  table.add_sync("store_status", [hub_of](const ipc::Args&) -> ipc::Reply { return store_status_body(*hub_of()); });
  table.add_sync("store_list", [hub_of](const ipc::Args&) -> ipc::Reply {
    auto r = store_list_body(*hub_of());
    if (!r) return vq::fail(r.error());
    return std::move(r.value());
  });
  table.add_sync("store_apply", [hub_of](const ipc::Args& args) -> ipc::Reply {
    const ipc::Json delta = args.any("delta");
    auto r = store_apply_body(*hub_of(), delta);
    if (!r) return vq::fail(r.error());
    return ipc::null_reply();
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
  app.add_shutdown_step("session store", [hub_of] { close_store(*hub_of()); });
}

}  // namespace desktop
