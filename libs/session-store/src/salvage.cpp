// What a damaged database file still holds, read back into the store: its sessions and entries,
// row by row from the tables themselves (never through an index), past every row and page that
// cannot be read.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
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
  fs::path dir, db;
  ~SalvageCopy() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

std::string os_text(int err) { return io_error_text(std::error_code(err, std::generic_category())); }

// The page size a file's write-ahead log names in its header, when it has one.
std::optional<uint32_t> log_page_size(const fs::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char h[12];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  const uint32_t magic = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  if ((magic & 0xFFFFFFFE) != 0x377f0682) return std::nullopt;
  const uint32_t size = uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return std::nullopt;
  return size;
}

void put_be32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A copy whose header was overwritten gets one the engine takes, so that the tables its first
// page and the pages after it still hold can be read: the page size from the log, else the one
// under which the first page's own table begins as a table page does, else the store's 4096.
void repair_header(const fs::path& db, bool with_log, std::optional<uint32_t> page_size) {
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char h[101] = {};
  if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return;
  if (header_is_sound(h)) return;
  std::error_code ec;
  const uintmax_t size = fs::file_size(db, ec);
  if (ec) return;
  if (!page_size) {
    // The first page's table header follows the database header: an interior (5) or leaf (13)
    // table page, which fits only under a page size that divides the file.
    if (h[100] == 0x05 || h[100] == 0x0D) {
      for (uint32_t candidate : {4096u, 1024u, 2048u, 8192u, 16384u, 32768u, 65536u, 512u})
        if (size % candidate == 0) {
          page_size = candidate;
          break;
        }
    }
  }
  const uint32_t ps = page_size.value_or(4096);
  static constexpr char kMagic[] = "SQLite format 3";
  std::memcpy(h, kMagic, 16);
  h[16] = uint8_t(ps == 65536 ? 0 : ps >> 8);
  h[17] = uint8_t(ps == 65536 ? 1 : ps & 0xff);
  h[18] = h[19] = with_log ? 2 : 1;  // the log is read only by a file in log mode
  h[20] = 0;
  h[21] = 64;
  h[22] = 32;
  h[23] = 32;
  put_be32(h + 24, 1);                      // change counter
  put_be32(h + 28, uint32_t(size / ps));    // pages
  put_be32(h + 32, 0);                      // no free pages are known
  put_be32(h + 36, 0);
  put_be32(h + 40, 1);                      // schema cookie
  put_be32(h + 44, 4);                      // schema format
  put_be32(h + 48, 0);
  put_be32(h + 52, 0);
  put_be32(h + 56, 1);                      // UTF-8
  put_be32(h + 60, 1);                      // schema 1
  put_be32(h + 64, 0);
  put_be32(h + 68, 0);
  std::memset(h + 72, 0, 20);
  put_be32(h + 92, 1);
  put_be32(h + 96, uint32_t(sqlite3_libversion_number()));
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(h), 100);
}

// Copies `damaged` (with its log) into a folder of its own, for the user alone: in the
// temporary folder, or beside the file when that cannot be had (a full or read-only temporary
// folder). False with `why` when neither can.
bool make_reading_copy(const fs::path& damaged, SalvageCopy& copy, std::string& why) {
  const std::string name = "velquin-salvage-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms());
  std::vector<fs::path> places;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) places.push_back(tmp);
  places.push_back(damaged.parent_path());
  const fs::path wal(damaged.string() + "-wal");
  const bool with_log = !is_link(wal) && fs::is_regular_file(wal, ec) && fs::file_size(wal, ec) > 0 && !ec;
  for (const auto& place : places) {
    const fs::path dir = place / name;
    // The copy holds the transcripts: a folder made new (never one found there).
    if (::mkdir(dir.c_str(), 0700) != 0) {
      why = "no folder for a copy to read could be made in " + place.string() + " (" + os_text(errno) + ")";
      continue;
    }
    copy.dir = dir;
    copy.db = dir / kDatabaseName;
    ec.clear();
    bool ok = fs::copy_file(damaged, copy.db, ec) && !ec;
    if (ok && with_log) ok = fs::copy_file(wal, copy.db.string() + "-wal", ec) && !ec;
    if (ok) {
      repair_header(copy.db, with_log, with_log ? log_page_size(wal) : std::nullopt);
      return true;
    }
    why = "a copy to read could not be written in " + place.string() + " (" + io_error_text(ec) + ")";
    fs::remove_all(dir, ec);
    copy.dir.clear();
  }
  return false;
}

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
  auto failed = [&out](std::string why) {
    out.written = out.entries = out.recovered_entries = out.recovered_sessions = 0;
    out.error = std::move(why);
    return out;
  };
  std::error_code ec;
  if (is_link(damaged) || !fs::is_regular_file(damaged, ec)) return failed(damaged.string() + " is not a file that can be read");
  SalvageCopy copy;
  std::string why;
  if (!make_reading_copy(damaged, copy, why)) return failed(why);
  auto from = db::Connection::open(copy.db);
  if (!from) return failed("the copy of " + damaged.string() + " could not be opened: " + from.error().message);
  auto db_failed = [&](const std::string& what, const std::string& engine) {
    return failed(what + ": " + engine);
  };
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
    if (!mine) return db_failed("the saved sessions could not be read", mine.error().message);
    RowScan scan(*from, "sessions", "*");
    if (!scan.ok()) return out;  // nothing of the tables is left to read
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
  if (!tx) return db_failed("the sessions read back could not be written", tx.error().message);
  uint64_t entries = 0, recovered_sessions = 0, recovered_entries = 0;
  {
    SessionWriter writer(into);
    for (auto& f : newer) {
      // The head alone: the entries follow from their own table.
      const bool ok = entries_whole ? bool(writer.write_head(f.head, f.ord))
                                    : bool(upsert_session(into, f.head, f.ord));
      if (!ok) return failed("the sessions read back could not be written");
    }
    auto has = into.prepare("SELECT COUNT(*) FROM sessions WHERE id = ?1");
    // The session now holds more than any earlier copy of it: it counts as newer than they do
    // (a later recovery that restores the same backup again keeps what this one brought back).
    auto timeline = into.prepare("UPDATE sessions SET has_timeline = 1, updated_at = max(updated_at, ?2) WHERE id = ?1");
    if (!has || !timeline) return failed("the sessions read back could not be written");
    std::unordered_set<std::string> rebuilt;
    for (const auto& [id, l] : lost) {
      if (!has->bind_all({id})) return failed("the sessions read back could not be written");
      auto row = has->step();
      const bool stored = row && *row && has->get_int(0).value_or(0) > 0;
      has->reset();
      if (stored) {
        // The store's own (older) copy of the session takes the entries.
        if (!timeline->bind_all({id, now_ms()}) || !timeline->run()) return failed("the sessions read back could not be written");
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
      if (auto w = upsert_session(into, head); !w) return failed("the sessions read back could not be written: " + w.error().message());
      rebuilt.insert(id);
    }
    recovered_sessions = rebuilt.size();

    auto one = from->prepare(std::string("SELECT rowid, ") + kEntryColumns + " FROM entries NOT INDEXED WHERE rowid = ?1");
    auto up_entry = into.prepare(kUpsertEntry);
    if (!one || !up_entry) return failed("the transcript entries read back could not be written");
    one->repair_text();
    std::sort(to_write.begin(), to_write.end());
    for (int64_t rowid : to_write) {
      if (!one->bind_all({rowid})) return failed("the transcript entries read back could not be written");
      auto row = one->step();
      if (!row || !*row || !bind_entry_row(*one, *up_entry)) {
        one->reset();
        continue;  // it read once; a second reading that fails leaves it out
      }
      const std::string sid = one->get_text(1).value_or("");
      one->reset();
      if (auto r = up_entry->run(); !r) return db_failed("the transcript entries read back could not be written", r.error().message);
      if (newer_ids.count(sid)) entries++;
      else recovered_entries++;
    }
  }
  if (auto c = tx->commit(); !c) return db_failed("the sessions read back could not be written", c.error().message);
  out.written = newer.size();
  out.entries = entries;
  out.recovered_sessions = recovered_sessions;
  out.recovered_entries = recovered_entries;
  return out;
}

namespace {

// An SQLite URI for reading a file exactly as it stands: no locks, no log, no journal played,
// nothing created beside it.
std::string immutable_uri(const fs::path& p) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "?immutable=1";
}

}  // namespace

vq::Result<void, std::string> sessions_confirmed(db::Connection& into, const fs::path& copy) {
  auto from = db::Connection::open_read_only(immutable_uri(copy));
  if (!from) return vq::fail(copy.string() + " could not be read again: " + from.error().message);
  auto theirs = from->prepare("SELECT id, updated_at FROM sessions");
  auto mine = into.prepare("SELECT updated_at FROM sessions WHERE id = ?1");
  if (!theirs) return vq::fail(copy.string() + " could not be read again: " + theirs.error().message);
  if (!mine) return vq::fail("the saved sessions could not be read: " + mine.error().message);
  for (;;) {
    auto row = theirs->step();
    if (!row) return vq::fail(copy.string() + " could not be read again: " + row.error().message);
    if (!*row) return {};
    auto id = theirs->get_text(0);
    auto at = theirs->get_int(1);
    if (!id || !at) return vq::fail(copy.string() + " could not be read again");
    if (!mine->bind_all({*id})) return vq::fail("the saved sessions could not be read");
    auto have = mine->step();
    const bool kept = have && *have && mine->get_int(0).value_or(INT64_MIN) >= *at;
    mine->reset();
    if (!have) return vq::fail("the saved sessions could not be read: " + have.error().message);
    if (!kept) return vq::fail("the session \"" + *id + "\" of the copy is not in the sessions file as the copy holds it");
  }
}

}  // namespace session_store
