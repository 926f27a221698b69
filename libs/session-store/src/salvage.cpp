// What a damaged database file still holds, read back into the store: its sessions and entries,
// row by row from the tables themselves (never through an index), past every row and page that
// cannot be read.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "session_store/files.h"
#include "session_store/sessions.h"
#include "session_store/store.h"

namespace session_store {

namespace {

// A private copy of a damaged file (with its log) so reading it never changes the kept copy.
struct SalvageCopy {
  fs::path dir;
  ~SalvageCopy() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Reads every row of one table of a damaged file that a read of that row alone by its rowid
// would give. A row whose content fails is passed over alone. A page that fails (a leaf, an
// interior page and everything beneath it, the root) stops a reading in rowid order; the table
// is then read from its other end as well, and what lies between the two stops is searched:
// each search starts a reading upwards and downwards from one rowid, which either reaches rows
// (and leaves two smaller gaps) or tells that rowid is unreadable. The rowids tried are those the
// table's indexes name, the first ones the engine gives out, rowids ever further from each edge
// of a gap, and every rowid next to an edge within the span the table's rows occupy.
class RowScan {
 public:
  using Each = std::function<void(int64_t rowid, db::Statement& row)>;

  // `columns` follow the rowid in the statement `each` sees.
  RowScan(db::Connection& conn, const std::string& table, const std::string& columns) {
    const std::string select = "SELECT rowid AS salvage_rowid, " + columns + " FROM " + table + " NOT INDEXED WHERE ";
    const std::string first = "SELECT rowid FROM " + table + " NOT INDEXED WHERE rowid >= ?1 AND rowid <= ?2 ORDER BY rowid";
    auto up = conn.prepare(select + "rowid >= ?1 AND rowid <= ?2 ORDER BY rowid");
    auto down = conn.prepare(select + "rowid >= ?1 AND rowid <= ?2 ORDER BY rowid DESC");
    auto one = conn.prepare(select + "rowid = ?1");
    auto first_up = conn.prepare(first + " LIMIT 1");
    auto first_down = conn.prepare(first + " DESC LIMIT 1");
    if (!up || !down || !one || !first_up || !first_down) return;
    // Text a damaged page garbled still comes back, its broken bytes replaced.
    for (auto* st : {&*up, &*down, &*one}) st->repair_text();
    up_ = std::move(*up);
    down_ = std::move(*down);
    one_ = std::move(*one);
    first_up_ = std::move(*first_up);
    first_down_ = std::move(*first_down);
    ok_ = true;
  }
  bool ok() const { return ok_; }

  // Rowids of rows the table holds but that could not be read, and whether pages failed.
  std::vector<int64_t> failed_rows;
  bool damaged_pages = false;

  // `hints`: rowids the table's indexes name. Rows come in no particular order, each once.
  void run(std::vector<int64_t> hints, const Each& each) {
    if (!ok_) return;
    each_ = &each;
    for (int64_t h : hints) note_key(h);
    const auto up = read_range(INT64_MIN, INT64_MAX, false);
    if (!up) return;
    const auto down = read_range(*up, INT64_MAX, true);
    if (!down) return;
    // The stops themselves are unreadable: what lies strictly between them is not known yet.
    if (*up == INT64_MAX || *down == INT64_MIN || *up + 1 > *down - 1) return;
    // The numbers the engine gives out first: where a table's rows are when nothing else tells.
    hints.push_back(0);
    for (int k = 0; k < 62; k++) hints.push_back(int64_t(1) + (int64_t(1) << k));
    hints.push_back(1);
    std::sort(hints.begin(), hints.end());
    hints.erase(std::unique(hints.begin(), hints.end()), hints.end());
    hints_ = std::move(hints);
    // Searching every rowid is worth it within the span the rows occupy (and a little past it);
    // farther out only the rowids ever further away are tried.
    const int64_t slack = 4096 + int64_t(std::min<uint64_t>(rows_, 1u << 30));
    band_lo_ = std::min<int64_t>(0, min_key_);
    band_hi_ = max_key_ > INT64_MAX - slack ? INT64_MAX : max_key_ + slack;
    budget_ = 65536 + 8 * int64_t(std::min<uint64_t>(rows_ + hints_.size(), 1u << 26));
    std::vector<Gap> work{{*up + 1, *down - 1, *up != INT64_MIN, *down != INT64_MAX}};
    while (!work.empty() && probes_ < budget_) {
      const Gap gap = work.back();
      work.pop_back();
      search(gap, work);
    }
  }

 private:
  // Rowids not known yet, both ends included; an end is "anchored" when the rowid beyond it
  // is a stop of a reading (the damage begins there, and rows may lie right next to it).
  struct Gap {
    int64_t a, b;
    bool a_anchored, b_anchored;
  };

  enum class Probe { found, none, failed };

  void note_key(int64_t k) {
    min_key_ = std::min(min_key_, k);
    max_key_ = std::max(max_key_, k);
  }

  void deliver(int64_t rowid, db::Statement& st) {
    rows_++;
    note_key(rowid);
    (*each_)(rowid, st);
  }

  // The first rowid in [lo, hi] (the last, `down`).
  Probe first_key(int64_t lo, int64_t hi, bool down, int64_t& key) {
    db::Statement& st = down ? first_down_ : first_up_;
    if (!st.bind_all({lo, hi})) return Probe::failed;
    auto row = st.step();
    Probe out = !row ? Probe::failed : *row ? Probe::found : Probe::none;
    if (out == Probe::found) key = sqlite3_column_int64(st.handle(), 0);
    st.reset();
    return out;
  }

  // The row of `rowid` read alone; false when it cannot be.
  bool read_one(int64_t rowid) {
    if (!one_.bind_all({rowid})) return false;
    auto row = one_.step();
    const bool found = row && *row;
    if (found) deliver(rowid, one_);
    one_.reset();
    return found;
  }

  // Reads the rows of [lo, hi] upwards (downwards, `down`) until the range ends or a page
  // fails. None when every row of the range was reached; else the rowid where reading stopped,
  // which is itself unreadable (a read of that row alone would go through the same page).
  std::optional<int64_t> read_range(int64_t lo, int64_t hi, bool down) {
    if (lo > hi) return std::nullopt;
    db::Statement& st = down ? down_ : up_;
    int64_t next = down ? hi : lo;
    const int64_t last = down ? lo : hi;
    for (;;) {
      if (!(down ? st.bind_all({lo, next}) : st.bind_all({next, hi}))) return next;
      for (;;) {
        auto row = st.step();
        if (!row) break;
        if (!*row) {
          st.reset();
          return std::nullopt;
        }
        const int64_t rowid = sqlite3_column_int64(st.handle(), 0);
        deliver(rowid, st);
        if (rowid == last) {
          st.reset();
          return std::nullopt;
        }
        next = down ? rowid - 1 : rowid + 1;
      }
      st.reset();
      // The next row cannot be read: the row alone, or the page it lies on (or the way to it)?
      int64_t key = 0;
      const Probe p = down ? first_key(lo, next, true, key) : first_key(next, hi, false, key);
      if (p == Probe::none) return std::nullopt;
      if (p == Probe::failed) {
        damaged_pages = true;
        return next;
      }
      // A row whose content fails; read alone it may still come (the reading failed on the way).
      if (!read_one(key)) {
        note_key(key);
        failed_rows.push_back(key);
      }
      if (key == last) return std::nullopt;
      next = down ? key - 1 : key + 1;
    }
  }

  // Reads upwards and downwards from `m` within the gap. True when that reached anything (the
  // gap is then replaced by what is left of it on either side), false when `m` is unreadable
  // and no row lies next to it.
  bool probe_at(const Gap& g, int64_t m, std::vector<Gap>& work) {
    probes_++;
    const auto up = read_range(m, g.b, false);
    const std::optional<int64_t> down = m > g.a ? read_range(g.a, m - 1, true) : std::nullopt;
    const bool up_moved = !up || *up != m;
    const bool down_moved = m > g.a && (!down || *down != m - 1);
    if (!up_moved && !down_moved) {
      tried_.insert(m);
      return false;
    }
    if (m > g.a && down && *down > g.a) work.push_back({g.a, *down - 1, g.a_anchored, true});
    if (up && *up < g.b) work.push_back({*up + 1, g.b, true, g.b_anchored});
    return true;
  }

  bool in_band(int64_t x) const { return x >= band_lo_ && x <= band_hi_; }

  // Searches one gap until it is resolved (replaced by smaller ones in `work`) or nothing is
  // left to try in it.
  void search(Gap g, std::vector<Gap>& work) {
    auto fresh = [&](int64_t m) { return m >= g.a && m <= g.b && !tried_.count(m) && probes_ < budget_; };
    // The rowids the indexes name, and the engine's first ones.
    for (auto it = std::lower_bound(hints_.begin(), hints_.end(), g.a); it != hints_.end() && *it <= g.b; ++it) {
      if (!fresh(*it)) continue;
      if (probe_at(g, *it, work)) return;
    }
    // Ever further from the anchored ends.
    for (int k = 1; k < 64; k++) {
      const uint64_t d = uint64_t(1) << k, span = uint64_t(g.b) - uint64_t(g.a);
      if (span <= d || !(g.a_anchored || g.b_anchored)) break;
      const int64_t below_b = int64_t(uint64_t(g.b) - d), above_a = int64_t(uint64_t(g.a) + d);
      if (g.b_anchored && fresh(below_b) && probe_at(g, below_b, work)) return;
      if (g.a_anchored && fresh(above_a) && probe_at(g, above_a, work)) return;
    }
    // Every rowid from the anchored ends inwards, within the rows' span.
    while (g.a <= g.b && probes_ < budget_) {
      bool any = false;
      if (g.b_anchored && in_band(g.b)) {
        any = true;
        if (!tried_.count(g.b) && probe_at(g, g.b, work)) return;
        if (g.b == g.a) return;
        g.b--;
      }
      if (g.a_anchored && in_band(g.a)) {
        any = true;
        if (!tried_.count(g.a) && probe_at(g, g.a, work)) return;
        if (g.a == g.b) return;
        g.a++;
      }
      if (!any) return;
    }
  }

  db::Statement up_, down_, one_, first_up_, first_down_;
  bool ok_ = false;
  const Each* each_ = nullptr;
  std::vector<int64_t> hints_;
  std::unordered_set<int64_t> tried_;  // rowids found unreadable with nothing next to them
  uint64_t rows_ = 0;
  int64_t min_key_ = INT64_MAX, max_key_ = INT64_MIN;
  int64_t band_lo_ = 0, band_hi_ = 0;
  int64_t probes_ = 0, budget_ = 0;
};

// Rowids an index of the table names, read from both of its ends until the index itself fails.
void index_rowids(db::Connection& conn, const std::string& table, const std::string& index,
                  const std::string& columns, std::vector<int64_t>& out) {
  for (const char* order : {"", " DESC"}) {
    std::string by;
    for (size_t at = 0; at <= columns.size();) {
      const size_t comma = std::min(columns.find(',', at), columns.size());
      by += (by.empty() ? "" : ", ") + columns.substr(at, comma - at) + order;
      at = comma + 1;
    }
    auto st = conn.prepare("SELECT rowid FROM " + table + " INDEXED BY " + index + " ORDER BY " + by);
    if (!st) continue;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(sqlite3_column_int64(st->handle(), 0));
    }
  }
}

// How many of `named` (sorted, unique) are not in `read` (sorted).
uint64_t missing(const std::vector<int64_t>& named, const std::vector<int64_t>& read) {
  uint64_t n = 0;
  auto r = read.begin();
  for (int64_t id : named) {
    while (r != read.end() && *r < id) ++r;
    if (r == read.end() || *r != id) n++;
  }
  return n;
}

void sort_unique(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

const char* const kEntryColumns = "session_id, id, seq, at, kind, text, question, answer, source, reported, extra";

// One entry row of the damaged file as the store's upsert takes it (columns as kEntryColumns,
// after the rowid); false when a column does not read as it must.
bool bind_entry_row(db::Statement& row, db::Statement& upsert) {
  auto sid = row.get_text(1);
  auto id = row.get_text(2);
  auto seq = row.get_int(3);
  auto at = row.get_int(4);
  auto kind = row.get_text(5);
  auto extra = row.get_text(11);
  if (!sid || !id || !seq || !at || !kind || !extra) return false;
  std::optional<std::string> texts[4];
  for (int c = 0; c < 4; c++) {
    auto t = row.get_opt_text(6 + c);
    if (!t) return false;
    texts[c] = std::move(*t);
  }
  auto reported = row.get_opt_int(10);
  if (!reported) return false;
  return bool(upsert.bind_all({*sid, *id, *at, *kind, db::opt(texts[0]), db::opt(texts[1]), db::opt(texts[2]),
                               db::opt(texts[3]), *reported ? db::Value(int64_t(**reported != 0 ? 1 : 0)) : db::null_value(),
                               *extra, *seq}));
}

}  // namespace

Salvage salvage_sessions(db::Connection& into, const fs::path& damaged) {
  Salvage out;
  std::error_code ec;
  if (is_link(damaged) || !fs::is_regular_file(damaged, ec)) return out;
  SalvageCopy copy;
  copy.dir = fs::temp_directory_path(ec) / ("velquin-salvage-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms()));
  // The copy holds the transcripts: a folder for the user alone, made new (never one found there).
  if (ec || ::mkdir(copy.dir.c_str(), 0700) != 0) {
    copy.dir.clear();
    return out;
  }
  const fs::path db_copy = copy.dir / kDatabaseName;
  if (!fs::copy_file(damaged, db_copy, ec) || ec) return out;
  const fs::path wal(damaged.string() + "-wal");
  if (!is_link(wal) && fs::is_regular_file(wal, ec)) fs::copy_file(wal, db_copy.string() + "-wal", ec);
  auto from = db::Connection::open(db_copy);
  if (!from) return out;

  // The sessions, row by row: those the store lacks or holds in an older state are written.
  struct Found {
    SessionRecord head;
    int64_t ord;
  };
  std::vector<Found> newer;
  std::unordered_set<std::string> newer_ids, read_ids;
  std::vector<int64_t> sessions_read, sessions_named;
  index_rowids(*from, "sessions", "sessions_by_ord", "ord", sessions_named);
  index_rowids(*from, "sessions", "sqlite_autoindex_sessions_1", "id", sessions_named);
  sort_unique(sessions_named);
  {
    auto mine = into.prepare("SELECT updated_at FROM sessions WHERE id = ?1");
    if (!mine) return out;
    RowScan scan(*from, "sessions", "*");
    if (!scan.ok()) return out;
    scan.run(sessions_named, [&](int64_t rowid, db::Statement& st) {
      auto record = session_from_row(*from, st, false);
      auto updated = st.get_int(st.column_index("updated_at"));
      auto ord = st.get_int(st.column_index("ord"));
      if (!record || !updated || !ord) {
        scan.failed_rows.push_back(rowid);
        return;
      }
      sessions_read.push_back(rowid);
      read_ids.insert(record->id);
      out.sessions++;
      if (!mine->bind_all({record->id})) return;
      auto have = mine->step();
      const bool newer_here = have && (!*have || mine->get_int(0).value_or(INT64_MAX) < *updated);
      mine->reset();
      if (!newer_here) return;
      newer_ids.insert(record->id);
      newer.push_back({std::move(*record), *ord});
    });
    sessions_named.insert(sessions_named.end(), scan.failed_rows.begin(), scan.failed_rows.end());
  }
  sort_unique(sessions_named);
  std::sort(sessions_read.begin(), sessions_read.end());
  out.unreadable = missing(sessions_named, sessions_read);

  // The entries, row by row as well. Those of a newer session go to it; those whose session
  // could not be read go to the store's session of that id, or to one made from what the
  // entries tell (its times). A newer session's timeline keeps what the store already has of
  // it unless every entry of the damaged file could be read.
  struct Lost {
    int64_t first_at = INT64_MAX, last_at = INT64_MIN;
  };
  std::unordered_map<std::string, Lost> lost;  // sessions known only from their entries
  std::vector<int64_t> entries_read, entries_named, to_write;
  index_rowids(*from, "entries", "entries_by_session", "session_id,seq", entries_named);
  index_rowids(*from, "entries", "sqlite_autoindex_entries_1", "session_id,id", entries_named);
  sort_unique(entries_named);
  bool entries_whole = true;
  {
    RowScan scan(*from, "entries", kEntryColumns);
    scan.run(entries_named, [&](int64_t rowid, db::Statement& st) {
      auto sid = st.get_text(1);
      auto at = st.get_int(4);
      if (!sid || !at) {
        scan.failed_rows.push_back(rowid);
        return;
      }
      entries_read.push_back(rowid);
      if (newer_ids.count(*sid)) {
        to_write.push_back(rowid);
      } else if (!read_ids.count(*sid)) {
        Lost& l = lost[*sid];
        l.first_at = std::min(l.first_at, *at);
        l.last_at = std::max(l.last_at, *at);
        to_write.push_back(rowid);
      }
    });
    entries_named.insert(entries_named.end(), scan.failed_rows.begin(), scan.failed_rows.end());
    entries_whole = scan.ok() && !scan.damaged_pages && scan.failed_rows.empty();
  }
  sort_unique(entries_named);
  std::sort(entries_read.begin(), entries_read.end());
  out.unreadable_entries = missing(entries_named, entries_read);
  if (out.unreadable_entries > 0) entries_whole = false;
  entries_read.clear();
  entries_read.shrink_to_fit();
  if (newer.empty() && lost.empty()) return out;

  auto tx = db::Transaction::begin(into);
  if (!tx) return out;
  uint64_t entries = 0, recovered_sessions = 0, recovered_entries = 0;
  {
    SessionWriter writer(into);
    for (auto& f : newer) {
      // The head alone: the entries follow from their own table.
      const bool ok = entries_whole ? bool(writer.write_head(f.head, f.ord))
                                    : bool(upsert_session(into, f.head, f.ord));
      if (!ok) return out;
    }
    auto has = into.prepare("SELECT COUNT(*) FROM sessions WHERE id = ?1");
    auto timeline = into.prepare("UPDATE sessions SET has_timeline = 1 WHERE id = ?1");
    if (!has || !timeline) return out;
    std::unordered_set<std::string> rebuilt;
    for (const auto& [id, l] : lost) {
      if (!has->bind_all({id})) return out;
      auto row = has->step();
      const bool stored = row && *row && has->get_int(0).value_or(0) > 0;
      has->reset();
      if (stored) {
        // The store's own (older) copy of the session takes the entries.
        if (!timeline->bind_all({id}) || !timeline->run()) return out;
        continue;
      }
      SessionRecord head;
      head.id = id;
      head.title = kRecoveredTitle;
      head.status = "ended";
      head.created_at = l.first_at;
      head.started_at = l.first_at;
      head.ended_at = l.last_at;
      head.timeline.emplace();
      if (!upsert_session(into, head)) return out;
      rebuilt.insert(id);
    }
    recovered_sessions = rebuilt.size();

    auto one = from->prepare(std::string("SELECT rowid, ") + kEntryColumns + " FROM entries NOT INDEXED WHERE rowid = ?1");
    auto up_entry = into.prepare(kUpsertEntry);
    if (!one || !up_entry) return out;
    one->repair_text();
    std::sort(to_write.begin(), to_write.end());
    for (int64_t rowid : to_write) {
      if (!one->bind_all({rowid})) return out;
      auto row = one->step();
      if (!row || !*row || !bind_entry_row(*one, *up_entry)) {
        one->reset();
        continue;  // it read once; a second reading that fails leaves it out
      }
      const std::string sid = one->get_text(1).value_or("");
      one->reset();
      if (!up_entry->run()) return out;
      if (newer_ids.count(sid)) entries++;
      else recovered_entries++;
    }
  }
  if (!tx->commit()) return out;
  out.written = newer.size();
  out.entries = entries;
  out.recovered_sessions = recovered_sessions;
  out.recovered_entries = recovered_entries;
  return out;
}

}  // namespace session_store
