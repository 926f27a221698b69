/*
 * Moves sessions from an old browser-storage JSON text into the database, once. migrate_legacy
 * first asks the meta table whether that has happened; if not, it parses the text, writes a backup
 * file, turns the list's elements into records and stores them in one transaction together with
 * the meta keys. Each session it writes is read back and compared before the commit, and their
 * canonical texts are hashed into the report. mark_legacy_done sets the same done key without
 * moving anything, so a later migrate_legacy stops at its first check.
 */
#include "session_store/legacy.h"

#include <openssl/evp.h>

#include <set>
#include <system_error>

#include "platform/events.h"
#include "platform/files.h"
#include "platform/json_limits.h"
#include "session_store/db.h"
#include "session_store/files.h"
#include "session_store/model.h"
#include "session_store/sessions.h"

namespace session_store {

namespace {

constexpr const char* kTarget = "session_store::legacy";
constexpr const char* kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Inserts the key or overwrites its value, so writing a key twice is no error. The bind order
// matters: key is ?1 and value is ?2. The error stays a plain database error, which the callers
// here wrap with database_error.
db::SqlResult<void> put_meta(db::Connection& conn, const std::string& key, const std::string& value) {
  auto st = conn.prepare(kUpsertMeta);
  if (!st) return vq::fail(st.error());
  if (auto b = st->bind_all({key, value}); !b) return vq::fail(b.error());
  return st->run();
}

// A name not yet taken in `folder`: a failed run may leave a backup behind, and a retry within
// the same millisecond must not replace it.
std::string free_backup_name(const fs::path& folder, int64_t ms) {
  // If 1000 and 1001 are taken, the name carries 1002. symlink_status does not follow links, so a
  // dangling link counts as taken. A lookup error also ends the loop: otherwise a folder that
  // cannot be read could keep it spinning, and the write that follows meets the problem instead.
  for (;; ++ms) {
    std::string name = "legacy-localstorage-" + std::to_string(ms) + ".json";
    std::error_code ec;
    auto st = fs::symlink_status(folder / name, ec);
    if (ec || st.type() == fs::file_type::not_found) return name;
  }
}

vq::Result<std::string, StoreError> write_verified_backup(Store& store, const std::string& raw) {
  const fs::path folder = store.data_dir / kMigrationBackups;
  if (auto r = prepare_folder(store.data_dir, folder); !r) return vq::fail(r.error());
  const std::string name = free_backup_name(folder, now_ms());
  const fs::path path = folder / name;
  if (auto w = write_file_atomic(path, raw); !w) return vq::fail(w.error());
  auto back = platform::files::read_file(path);
  if (!back) return vq::fail(StoreError::file(back.error()));
  // A file that differs is removed so that it cannot pass for a good backup. A failed removal is
  // ignored: the verify error is the one worth returning.
  if (*back != raw) {
    std::error_code ec;
    fs::remove(path, ec);
    return vq::fail(StoreError::verify("the backup of the old data did not read back identically"));
  }
  return name;
}

}  // namespace

// Gives the digest as 64 lowercase hex characters, the high half of each byte first: 0xa7 becomes
// "a7", from hex[10] and hex[7]. Failure throws instead of returning a StoreError, so it leaves
// migrate_legacy as an exception.
std::string legacy_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 cannot fail on valid arguments; a failure here would mean a broken library.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("SHA-256 is not available");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

vq::Result<LegacyReport, StoreError> migrate_legacy(Store& store, const std::string& raw) {
  // 1. Done before: report what was recorded and leave the text alone.
  auto done = meta_get(store, kLegacyMigratedAt);
  if (!done) return vq::fail(done.error());
  // The timestamp key alone decides. The text is not even parsed, so a different one given later
  // is ignored, and the session counts are not filled in.
  if (*done) {
    auto hash = meta_get(store, kLegacyHash);
    if (!hash) return vq::fail(hash.error());
    auto backup = meta_get(store, kLegacyBackup);
    if (!backup) return vq::fail(backup.error());
    LegacyReport r;
    r.already_done = true;
    r.hash = hash->value_or("");
    r.backup_file = *backup;
    r.verified = !done->value().empty();
    return r;
  }

  // 2-3. Nothing is written for text that is not a list.
  auto parsed = platform::json::parse(raw);
  if (!parsed.ok()) {
    return vq::fail(StoreError::invalid(std::string("the browser-storage copy is not valid JSON: ") + parsed.error()));
  }
  model::json list = std::move(parsed).value();
  if (!list.is_array()) return vq::fail(StoreError::invalid("the browser-storage copy is not a list of sessions"));

  // 4. The untouched text is kept before the database changes.
  auto backup = write_verified_backup(store, raw);
  if (!backup) return vq::fail(backup.error());

  // 5. Read the elements; bad ones and repeated ids are reported, never fatal.
  LegacyReport report;
  std::vector<SessionRecord> candidates;
  // Holds only ids of elements that parsed. If the first "a" is malformed and the second is good,
  // the second is kept.
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& element = list[i];
    // Taken from the raw element because a failed parse yields no record to name in the report. It
    // may itself be an invalid id.
    std::optional<std::string> id;
    if (element.is_object()) {
      auto it = element.find("id");
      if (it != element.end() && it->is_string()) id = it->get<std::string>();
    }
    auto rec = model::session_from_json(element);
    if (!rec) {
      report.skipped.push_back({i, id, rec.error()});
      continue;
    }
    if (!seen.insert(rec->id).second) {
      report.skipped.push_back({i, rec->id, "a second session with the same id (the first was kept)"});
      continue;
    }
    candidates.push_back(std::move(*rec));
  }

  // 6-7. Sessions go above every stored one, keeping the copy's order (first = newest).
  auto& conn = store.conn;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return vq::fail(database_error(tx.error()));
  auto max = db::query_int(conn, "SELECT COALESCE(MAX(ord), 0) FROM sessions");
  if (!max) return vq::fail(database_error(max.error()));
  const int64_t n = int64_t(candidates.size());
  // Points into candidates, which must not grow or be reordered from here on.
  std::vector<const SessionRecord*> written;
  for (int64_t i = 0; i < n; ++i) {
    const SessionRecord& rec = candidates[size_t(i)];
    auto count = db::query_int(conn, "SELECT COUNT(*) FROM sessions WHERE id = ?1", {rec.id});
    if (!count) return vq::fail(database_error(count.error()));
    // A stored session wins over the old copy: it is counted and left as it is.
    if (*count > 0) {
      ++report.already_present;
      continue;
    }
    // With a highest stored ord of 10 and three candidates, they get 13, 12 and 11. A candidate
    // that was already present leaves its number unused, which does not disturb the order.
    if (auto w = replace_session(conn, rec, *max + n - i); !w) return vq::fail(w.error());
    written.push_back(&rec);
  }

  // 8-9. Every written session must read back as it was given; the hash records them.
  std::string hash_input;
  for (size_t k = 0; k < written.size(); ++k) {
    const SessionRecord& rec = *written[k];
    // Comparing canonical text covers every member the record writes out, extras included, without
    // depending on key order.
    const std::string expected = model::canonical_json(model::session_to_json(rec));
    auto back = get_session(conn, rec.id);
    if (!back) return vq::fail(back.error());
    if (!*back || model::canonical_json(model::session_to_json(**back)) != expected)
      return vq::fail(StoreError::verify("session '" + rec.id + "' did not read back identically; nothing was changed"));
    report.entries += rec.timeline ? rec.timeline->size() : 0;
    // The newline goes between sessions, not after the last: two give "A\nB". With none written,
    // the hash is that of empty input.
    if (k > 0) hash_input.push_back('\n');
    hash_input += expected;
  }
  report.hash = legacy_hash(hash_input);

  // 10-11. The meta keys commit with the sessions, so a failure leaves the migration not done.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{kLegacyMigratedAt, std::to_string(now_ms())},
                                   {kLegacyHash, report.hash},
                                   {kLegacyBackup, *backup}}) {
    if (auto m = put_meta(conn, key, value); !m) return vq::fail(database_error(m.error()));
  }
  if (auto c = tx->commit(); !c) return vq::fail(database_error(c.error()));

  report.sessions = written.size();
  report.backup_file = *backup;
  report.verified = true;
  diag::info(kTarget, "old browser-storage sessions moved into the database",
             {{"sessions", std::to_string(report.sessions)},
              {"alreadyPresent", std::to_string(report.already_present)},
              {"skipped", std::to_string(report.skipped.size())}});
  return report;
}

// Stores the reason where the hash would be, so a later migrate_legacy returns it as the report's
// hash with already_done set. No backup name is written here.
vq::Result<void, StoreError> mark_legacy_done(Store& store, const std::string& reason) {
  if (auto m = put_meta(store.conn, kLegacyMigratedAt, std::to_string(now_ms())); !m)
    return vq::fail(database_error(m.error()));
  if (auto m = put_meta(store.conn, kLegacyHash, reason); !m) return vq::fail(database_error(m.error()));
  return {};
}

}  // namespace session_store
