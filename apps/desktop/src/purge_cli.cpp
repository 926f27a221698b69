/*
 * Handles a start with a --purge- switch: it picks the switch, finds the data folders, runs the
 * matching purge and turns the reports into one JSON line and an exit code. Code 0 means done or
 * nothing found, 1 that a report holds errors, 2 a bad request or unresolved folders, and 10 that
 * a probe found something. Logging moves to standard error before any of this work, which keeps
 * standard output for the reply.
 */
#include "purge_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/environment.h"
#include "platform/folders.h"
#include "settings/keystore.h"

namespace desktop {

namespace fs = std::filesystem;
namespace pg = session_store::purge;

vq::Result<pg::PurgeRoots, std::string> resolve_purge_roots() {
  if (auto root = env_value("CVL_PURGE_ROOT")) {
    const fs::path p(*root);
    struct stat st;
    // The marker file guards against deleting from a folder named by mistake. A bad CVL_PURGE_ROOT
    // is an error and does not fall back to the user's real folders. With /tmp/x holding the
    // marker, the roots are /tmp/x/Roaming and /tmp/x/Local.
    if (!p.is_absolute() || ::stat((p / ".cvl-purge-test-root").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return vq::fail(std::string("CVL_PURGE_ROOT must be an absolute folder containing a .cvl-purge-test-root file"));
    return pg::PurgeRoots{p / "Roaming", p / "Local"};
  }
  auto roaming = platform::folders::roaming_app_data();
  if (!roaming.ok()) return vq::fail(roaming.error());
  auto local = platform::folders::local_app_data();
  if (!local.ok()) return vq::fail(local.error());
  return pg::PurgeRoots{roaming.value(), local.value()};
}

std::string purge_keystore_service() { return settings::keystore::service_name(); }

void print_purge_reply(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushed now, so the reply is out before the log file is tried.
  std::fflush(stdout);
  if (auto log = env_value("CVL_PURGE_LOG"); log && !log->empty()) {
    const int fd = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, out.data(), out.size());  // a log that cannot be written is ignored
      ::close(fd);
    }
  }
}

namespace {

// Standard output carries the one reply line and nothing else: diagnostics (the key store
// reports what it deleted) go to standard error from here on.
void diagnostics_to_stderr() {
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("velquin-purge", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // The new logger takes over the level in force, so only the destination changes.
  if (previous) logger->set_level(previous->level());
  spdlog::set_default_logger(std::move(logger));
}

// Going through the JSON library escapes quotes and line breaks in the text, which keeps the reply
// on one line.
void reply_error(const std::string& text) { print_purge_reply(nlohmann::json{{"error", text}}.dump()); }

// Answers by exit code alone and prints no reply. The word after --purge-probe names what to look
// for: with one stored key, "credentials" gives 10, with none 0. A missing or unknown word, or a
// failed lookup, gives 2.
int probe(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--purge-probe");
  if (it == args.end() || ++it == args.end()) return 2;
  if (*it == "credentials") {
    auto keys = settings::keystore::list_key_ids(purge_keystore_service());
    if (!keys) return 2;
    return keys->empty() ? 0 : 10;
  }
  if (*it == "runtimes") {
    auto roots = resolve_purge_roots();
    if (!roots) return 2;
    return pg::runtimes_present(roots->local) ? 10 : 0;
  }
  return 2;
}

}  // namespace

std::optional<int> run_purge_command_line(const std::vector<std::string>& args) {
  std::optional<std::string> sw;
  for (const auto& a : args) {
    // The prefix is 8 characters long. The first match wins, and a misspelt switch matches too: it
    // ends below with code 2 instead of starting the application.
    if (a.size() >= 8 && a.rfind("--purge-", 0) == 0) {
      sw = a;
      break;
    }
  }
  if (!sw) return std::nullopt;
  // Placed after the early return, so an ordinary start keeps its logger.
  diagnostics_to_stderr();
  const bool dry_run = std::find(args.begin(), args.end(), "--dry-run") != args.end();
  if (*sw == "--purge-probe") return probe(args);

  static const char* const kWithRoots[] = {"--purge-app-data", "--purge-settings", "--purge-sessions", "--purge-runtimes",
                                           "--purge-inventory"};
  const bool known = *sw == "--purge-credentials" ||
                     std::find(std::begin(kWithRoots), std::end(kWithRoots), *sw) != std::end(kWithRoots);
  if (!known) {
    reply_error("unknown --purge switch");
    return 2;
  }
  std::vector<pg::PurgeReport> reports;
  // Credentials need no folders, so they can be purged even where the roots cannot be resolved.
  if (*sw == "--purge-credentials") {
    reports.push_back(pg::purge_credentials(purge_keystore_service(), dry_run));
  } else {
    auto roots = resolve_purge_roots();
    if (!roots) {
      reply_error(roots.error());
      return 2;
    }
    if (*sw == "--purge-app-data") reports.push_back(pg::purge_app_data(*roots, dry_run));
    else if (*sw == "--purge-settings") reports.push_back(pg::purge_settings(roots->roaming, dry_run));
    else if (*sw == "--purge-sessions") reports.push_back(pg::purge_sessions(roots->local, dry_run));
    else if (*sw == "--purge-runtimes") reports.push_back(pg::purge_runtimes(*roots, dry_run));
    else {  // the inventory never deletes
      // Dry run is fixed to true here, whether or not --dry-run was given.
      reports.push_back(pg::purge_settings(roots->roaming, true));
      reports.push_back(pg::purge_sessions(roots->local, true));
      reports.push_back(pg::purge_runtimes(*roots, true));
      reports.push_back(pg::purge_credentials(purge_keystore_service(), true));
    }
  }
  print_purge_reply(pg::reports_json(reports));
  // One report with errors is enough for code 1, even when the others succeeded.
  for (const auto& r : reports)
    if (!r.errors.empty()) return 1;
  return 0;
}

}  // namespace desktop
