// A damaged database gives back every session and entry that can still be read, read from its
// tables row by row, past damaged pages of an index, of the sessions and of the entries.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "session_store/backups.h"
#include "session_store/store.h"
#include "test_support.h"

namespace session_store::testing {
namespace {

constexpr int kSessions = 300, kInBackup = 100, kEntries = 20;

// Sessions s{from}..s{to-1}, each with its own marker texts, so a page can be found by them.
std::string marked_batch(int from, int to) {
  json sessions = json::array();
  for (int i = from; i < to; i++) {
    json ups = json::array();
    for (int e = 0; e < kEntries; e++)
      ups.push_back({{"id", "e" + std::to_string(e)}, {"at", e}, {"kind", "line"},
                     {"text", "line-" + std::to_string(i) + "-" + std::to_string(e) + "-marker"}});
    sessions.push_back({{"meta", {{"id", "s" + std::to_string(i)}, {"title", "title-" + std::to_string(i) + "-marker"},
                                  {"createdAt", i}}},
                        {"entriesUpsert", ups}});
  }
  return json{{"sessions", sessions}}.dump();
}

// The page (from 1) holding the text, or the root page of the named index or table.
int64_t page_of_text(const fs::path& db, const std::string& text) {
  const std::string b = read_bytes(db);
  const size_t at = b.find(text);
  if (at == std::string::npos) throw std::runtime_error("marker not found: " + text);
  return int64_t(at / 4096) + 1;
}

void overwrite_page(const fs::path& db, int64_t page) {
  std::string b = read_bytes(db);
  const size_t at = size_t(page - 1) * 4096;
  for (size_t i = 0; i < 4096; i++) b[at + i] = char((i * 37 + 11) & 0xff);
  write_bytes(db, b);
}

// What can still be read of the damaged file, one row at a time by its rowid.
struct Readable {
  std::set<std::string> sessions;
  std::map<std::string, std::set<std::string>> entries;  // session id -> entry ids
  size_t entry_count = 0;
};
Readable read_one_by_one(const fs::path& damaged, const fs::path& scratch) {
  fs::copy_file(damaged, scratch);
  auto c = raw_open(scratch);
  Readable r;
  auto s = c.prepare("SELECT id FROM sessions WHERE rowid = ?1");
  for (int64_t rowid = 1; rowid <= kSessions; rowid++) {
    if (!s->bind_all({rowid})) continue;
    auto row = s->step();
    if (row && *row) r.sessions.insert(*s->get_text(0));
    s->reset();
  }
  auto e = c.prepare("SELECT session_id, id FROM entries WHERE rowid = ?1");
  for (int64_t rowid = 1; rowid <= kSessions * kEntries; rowid++) {
    if (!e->bind_all({rowid})) continue;
    auto row = e->step();
    if (row && *row) {
      r.entries[*e->get_text(0)].insert(*e->get_text(1));
      r.entry_count++;
    }
    e->reset();
  }
  return r;
}

TEST(Salvage, EverySessionAndEntryThatCanStillBeReadComesBack) {
  struct Case {
    const char* name;
    std::function<int64_t(const fs::path&)> page;
  };
  const std::vector<Case> cases = {
      {"the root page of an index of the sessions",
       [](const fs::path& db) { return raw_int(db, "SELECT rootpage FROM sqlite_master WHERE name = 'sessions_by_ord'"); }},
      {"a page of the sessions table", [](const fs::path& db) { return page_of_text(db, "title-150-marker"); }},
      {"a page of the entries table", [](const fs::path& db) { return page_of_text(db, "line-250-7-marker"); }},
      {"a page of the entries of a backed-up session",
       [](const fs::path& db) { return page_of_text(db, "line-50-3-marker"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    {
      auto o = open_ok(t.path());
      apply_ok(o.store, marked_batch(0, kInBackup));
      checkpoint_wal(std::move(o.store));
    }
    {
      auto o = open_ok(t.path());  // the day's backup holds the first sessions
      ASSERT_TRUE(o.report.backup);
      apply_ok(o.store, marked_batch(kInBackup, kSessions));
      checkpoint_wal(std::move(o.store));
    }
    const fs::path db = t / "velquin.db";
    overwrite_page(db, c.page(db));
    const Readable readable = read_one_by_one(db, t / "scratch.db");
    fs::remove(t / "scratch.db");

    auto o = open_ok(t.path());
    ASSERT_TRUE(o.report.recovery);
    ASSERT_TRUE(o.report.recovery->restored_from);
    const Recovery& r = *o.report.recovery;
    EXPECT_EQ(r.readable, readable.sessions.size());
    EXPECT_EQ(r.unreadable, kSessions - readable.sessions.size());
    EXPECT_EQ(r.unreadable_entries, size_t(kSessions * kEntries) - readable.entry_count);

    // The backup's sessions and every readable one, each with every entry still readable.
    std::set<std::string> expected = readable.sessions;
    for (int i = 0; i < kInBackup; i++) expected.insert("s" + std::to_string(i));
    std::set<std::string> stored;
    auto st = o.store.conn.prepare("SELECT id FROM sessions");
    while (*st->step()) stored.insert(*st->get_text(0));
    EXPECT_EQ(stored, expected);
    for (const auto& id : expected) {
      std::set<std::string> entries;
      auto es = o.store.conn.prepare("SELECT id FROM entries WHERE session_id = ?1");
      ASSERT_TRUE(es->bind_all({id}));
      while (*es->step()) entries.insert(*es->get_text(0));
      const bool backed_up = std::stoi(id.substr(1)) < kInBackup;
      auto it = readable.entries.find(id);
      if (backed_up) EXPECT_EQ(entries.size(), size_t(kEntries)) << id;  // the backup's, where the file failed
      else EXPECT_EQ(entries, it == readable.entries.end() ? std::set<std::string>() : it->second) << id;
    }
  }
}

}  // namespace
}  // namespace session_store::testing
