// A damaged database gives back every session and entry that a read of that row alone by its
// rowid still gives, whichever page of either table (or of an index) is damaged: the first, a
// middle or the last leaf, an interior page, the root, an overflow page of a long answer.
// Entries whose own session cannot be read come back under a session made for them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "session_store/backups.h"
#include "session_store/sessions.h"
#include "session_store/store.h"
#include "test_support.h"

namespace session_store::testing {
namespace {

constexpr int kSessions = 300, kInBackup = 100, kEntries = 10;

// Sessions s{from}..s{to-1} of kEntries entries each; every third entry carries an answer of
// 4 to 8 KB (its own overflow pages; what stays on the leaf varies with its length, so the
// entries need interior pages below their root).
std::string batch(int from, int to) {
  json sessions = json::array();
  for (int i = from; i < to; i++) {
    json ups = json::array();
    for (int e = 0; e < kEntries; e++) {
      json entry = {{"id", "e" + std::to_string(e)}, {"at", 1000 * i + e}, {"kind", "line"},
                    {"text", "line-" + std::to_string(i) + "-" + std::to_string(e)}};
      if ((i * kEntries + e) % 3 == 0) entry["answer"] = std::string(4200 + (i * 37 + e * 101) % 4000, char('a' + (i + e) % 26));
      ups.push_back(entry);
    }
    sessions.push_back({{"meta", {{"id", "s" + std::to_string(i)}, {"title", "title-" + std::to_string(i)},
                                  {"createdAt", i}, {"description", std::string(120, 'd')}}},
                        {"entriesUpsert", ups}});
  }
  return json{{"sessions", sessions}}.dump();
}

struct Page {
  std::string table, path, type;
  int64_t number;
};

// The pages of the database's tables and indexes, each b-tree's in its own order (root first,
// then its children from the left).
std::vector<Page> pages_of(const fs::path& db) {
  auto c = raw_open(db);
  auto st = c.prepare("SELECT name, path, pagetype, pageno FROM dbstat ORDER BY name, path");
  std::vector<Page> out;
  while (*st->step()) out.push_back({*st->get_text(0), *st->get_text(1), *st->get_text(2), *st->get_int(3)});
  return out;
}

std::vector<int64_t> of_kind(const std::vector<Page>& pages, const std::string& table, const std::string& type,
                             bool root = false) {
  std::vector<int64_t> out;
  for (const auto& p : pages)
    if (p.table == table && p.type == type && (p.path == "/") == root) out.push_back(p.number);
  return out;
}

// The first overflow page of each long value whose chain goes on: the rest of it is found
// through that page.
std::vector<int64_t> chain_starts(const std::vector<Page>& pages, const std::string& table) {
  std::set<std::string> paths;
  for (const auto& p : pages) paths.insert(p.path);
  std::vector<int64_t> out;
  for (const auto& p : pages)
    if (p.table == table && p.type == "overflow" && p.path.size() > 7 && p.path.substr(p.path.size() - 7) == "+000000" &&
        paths.count(p.path.substr(0, p.path.size() - 7) + "+000001"))
      out.push_back(p.number);
  return out;
}

// Overwrites the pages with random bytes (or zeros) from the seed.
void damage(const fs::path& db, const std::vector<int64_t>& pages, unsigned seed, bool zeros) {
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937 rng(seed);
  std::string bytes(4096, '\0');
  for (int64_t page : pages) {
    for (auto& b : bytes) b = zeros ? 0 : char(rng() & 0xff);
    f.seekp(std::streamoff(page - 1) * 4096);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
}

// What a read of each row alone by its rowid still gives of the damaged file.
struct Readable {
  std::set<std::string> sessions;
  std::map<std::string, std::map<std::string, int64_t>> entries;  // session id -> entry id -> at
  size_t entry_count = 0;
};
Readable read_one_by_one(const fs::path& damaged, const fs::path& scratch, int64_t max_session, int64_t max_entry) {
  fs::copy_file(damaged, scratch);
  auto c = raw_open(scratch);
  Readable r;
  auto s = c.prepare("SELECT * FROM sessions NOT INDEXED WHERE rowid = ?1");
  for (int64_t rowid = 1; rowid <= max_session; rowid++) {
    if (!s->bind_all({rowid})) continue;
    auto row = s->step();
    if (row && *row) r.sessions.insert(*s->get_text(s->column_index("id")));
    s->reset();
  }
  auto e = c.prepare("SELECT * FROM entries NOT INDEXED WHERE rowid = ?1");
  for (int64_t rowid = 1; rowid <= max_entry; rowid++) {
    if (!e->bind_all({rowid})) continue;
    auto row = e->step();
    if (row && *row) {
      r.entries[*e->get_text(0)][*e->get_text(1)] = *e->get_int(3);
      r.entry_count++;
    }
    e->reset();
  }
  fs::remove(scratch);
  return r;
}

// A data folder whose backup holds the first sessions and whose database holds them all.
class Salvage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    made_ = new TempDir();
    {
      auto o = open_ok(made_->path());
      apply_ok(o.store, batch(0, kInBackup));
      checkpoint_wal(std::move(o.store));
    }
    auto o = open_ok(made_->path());  // the day's backup holds the first sessions
    if (!o.report.backup) throw std::runtime_error("no backup was made");
    apply_ok(o.store, batch(kInBackup, kSessions));
    checkpoint_wal(std::move(o.store));
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }
  static TempDir* made_;
};
TempDir* Salvage::made_ = nullptr;

TEST_F(Salvage, EveryRowThatCanStillBeReadAloneComesBackWhereverThePageIs) {
  const fs::path original = made_->path() / "velquin.db";
  const std::vector<Page> pages = pages_of(original);
  const int64_t max_session = raw_int(original, "SELECT MAX(rowid) FROM sessions");
  const int64_t max_entry = raw_int(original, "SELECT MAX(rowid) FROM entries");
  auto leaves = [&](const std::string& t) { return of_kind(pages, t, "leaf"); };
  auto middle = [](const std::vector<int64_t>& v) { return v[v.size() / 2]; };
  struct Case {
    const char* name;
    std::vector<int64_t> pages;
  };
  const auto s_leaves = leaves("sessions"), e_leaves = leaves("entries");
  const auto e_inner = of_kind(pages, "entries", "internal");
  ASSERT_GE(s_leaves.size(), 5u);
  ASSERT_GE(e_inner.size(), 1u);
  const std::vector<Case> cases = {
      {"the first leaf of the sessions", {s_leaves.front()}},
      {"a middle leaf of the sessions", {middle(s_leaves)}},
      {"the last leaf of the sessions", {s_leaves.back()}},
      {"the first and the last leaf of the sessions", {s_leaves.front(), s_leaves.back()}},
      {"the root of the sessions", of_kind(pages, "sessions", "internal", true)},
      {"the first leaf of the entries", {e_leaves.front()}},
      {"the last leaf of the entries", {e_leaves.back()}},
      {"two leaves of the entries with a readable one between",
       {e_leaves[e_leaves.size() / 3], e_leaves[e_leaves.size() / 3 + 2]}},
      {"the first leaves of both tables", {s_leaves.front(), e_leaves.front(), e_leaves[1]}},
      {"an interior page of the entries, not its root", {e_inner.front()}},
      {"the root of the entries", of_kind(pages, "entries", "internal", true)},
      {"an overflow page of an answer", {middle(chain_starts(pages, "entries"))}},
      {"the root of an index of the sessions", of_kind(pages, "sessions_by_ord", "leaf", true)},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    {
      // Random bytes over the pages, or zeros in every other case.
      const bool zeros = ++seed % 2 == 0;
      SCOPED_TRACE(std::string(c.name) + (zeros ? ", zeros" : ", random bytes"));
      ASSERT_FALSE(c.pages.empty());
      TempDir t;
      fs::copy(made_->path(), t.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      const fs::path db = t / "velquin.db";
      damage(db, c.pages, seed, zeros);
      const Readable readable = read_one_by_one(db, t / "scratch.db", max_session, max_entry);

      auto o = open_ok(t.path());
      ASSERT_TRUE(o.report.recovery);
      ASSERT_TRUE(o.report.recovery->restored_from);
      const Recovery& r = *o.report.recovery;
      EXPECT_EQ(r.readable, readable.sessions.size());
      EXPECT_EQ(r.unreadable, kSessions - readable.sessions.size());
      EXPECT_EQ(r.unreadable_entries, size_t(kSessions * kEntries) - readable.entry_count);

      // The backup's sessions, every readable one, and one for the entries of every other.
      std::set<std::string> expected = readable.sessions;
      for (int i = 0; i < kInBackup; i++) expected.insert("s" + std::to_string(i));
      std::set<std::string> lost;
      for (const auto& [id, entries] : readable.entries)
        if (!expected.count(id)) lost.insert(id);
      expected.insert(lost.begin(), lost.end());
      std::set<std::string> stored;
      auto st = o.store.conn.prepare("SELECT id FROM sessions");
      while (*st->step()) stored.insert(*st->get_text(0));
      EXPECT_EQ(stored, expected);
      EXPECT_EQ(r.recovered_sessions, lost.size());

      size_t recovered_entries = 0;
      for (const auto& id : expected) {
        std::map<std::string, int64_t> entries;
        auto es = o.store.conn.prepare("SELECT id, at FROM entries WHERE session_id = ?1");
        ASSERT_TRUE(es->bind_all({id}));
        while (*es->step()) entries[*es->get_text(0)] = *es->get_int(1);
        const int n = std::stoi(id.substr(1));
        auto it = readable.entries.find(id);
        const auto& read = it == readable.entries.end() ? std::map<std::string, int64_t>() : it->second;
        if (!readable.sessions.count(id)) recovered_entries += read.size();
        if (n < kInBackup) {
          // The backup's, with every readable entry of the file over them.
          EXPECT_EQ(entries.size(), size_t(kEntries)) << id;
          for (const auto& [e, at] : read) EXPECT_EQ(entries[e], at) << id << " " << e;
        } else {
          EXPECT_EQ(entries, read) << id;
        }
        if (lost.count(id)) {
          auto got = get_session(o.store.conn, id);
          ASSERT_TRUE(got && *got) << id;
          const SessionRecord& s = **got;
          EXPECT_EQ(s.title, kRecoveredTitle);
          EXPECT_EQ(s.status, "ended");
          EXPECT_EQ(s.started_at, read.empty() ? 0 : std::min_element(read.begin(), read.end(), [](auto& a, auto& b) {
                                                       return a.second < b.second;
                                                     })->second);
          EXPECT_EQ(s.ended_at, read.empty() ? 0 : std::max_element(read.begin(), read.end(), [](auto& a, auto& b) {
                                                     return a.second < b.second;
                                                   })->second);
          ASSERT_TRUE(s.timeline);
          EXPECT_EQ(s.timeline->size(), read.size());
        }
      }
      EXPECT_EQ(r.recovered_entries, recovered_entries);
    }
  }
}

}  // namespace
}  // namespace session_store::testing
