// Store performance on a database of 1,000 sessions with 200 entries each, each beside a plain
// SQLite baseline measured in the same iterations:
// - listing everything as the page's JSON text against a plain read of the same rows with the
//   same statements (target: at most 1.5 times, counter "x_plain");
// - applying a batch of 100 new entries against a plain transaction writing the same rows with
//   the same statements (target: at most 2 times, counter "x_plain");
// - opening the file with its integrity and version checks (target: under 200 ms).
// The tree listing (the JSON tree the list was once built from) is kept for comparison.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

#include "session_store/files.h"
#include "session_store/sessions.h"
#include "session_store/store.h"

namespace fs = std::filesystem;
using namespace session_store;

namespace {

constexpr int kSessions = 1000;
constexpr int kEntries = 200;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Delta batch_of(int first_session, int sessions, int entries, const std::string& entry_prefix) {
  Delta d;
  for (int s = first_session; s < first_session + sessions; s++) {
    SessionDelta sd;
    sd.meta = {{"id", "session-" + std::to_string(s)}, {"title", "Meeting " + std::to_string(s)},
               {"createdAt", 1765000000000LL + s}, {"answerPrefs", {{"tone", "brief"}}}};
    for (int e = 0; e < entries; e++)
      sd.entries_upsert.push_back({{"id", entry_prefix + std::to_string(e)},
                                   {"at", 1765000000000LL + e * 1000},
                                   {"kind", "line"},
                                   {"source", e % 2 ? "mic" : "system"},
                                   {"text", "a transcript line of ordinary length, about what was said " + std::to_string(e)}});
    d.sessions.push_back(std::move(sd));
  }
  return d;
}

// The populated data folder, built once per run.
const fs::path& data_dir() {
  static const fs::path dir = [] {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("vq-store-bench-" + std::to_string(rd()));
    fs::create_directories(d);
    auto o = open_store(d, migrations());
    if (!o) throw std::runtime_error(o.error().message());
    for (int s = 0; s < kSessions; s += 50) {
      auto r = apply_delta(o->store, batch_of(s, 50, kEntries, "e"));
      if (!r) throw std::runtime_error(r.error().message());
    }
    checkpoint_wal(std::move(o->store));
    // Take the day's backup now so that the timed openings measure the opening itself.
    auto again = open_store(d, migrations());
    if (!again) throw std::runtime_error(again.error().message());
    checkpoint_wal(std::move(again->store));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(data_dir(), ec);
    });
    return d;
  }();
  return dir;
}

// A copy of the populated folder for the writing benchmark, so that the others always see
// 1,000 sessions of 200 entries.
const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = data_dir().string() + "-apply";
    fs::copy(data_dir(), d, fs::copy_options::recursive);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_dir(), ec);
    });
    return d;
  }();
  return dir;
}

sqlite3_stmt* prepare(Store& s, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(s.conn.handle(), sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
  return st;
}

// Touches every column of the current row the way a reader must: its type, then its text or
// its integer.
size_t read_row(sqlite3_stmt* st) {
  size_t sum = 0;
  const int n = sqlite3_column_count(st);
  for (int c = 0; c < n; c++) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_TEXT:
        sum += reinterpret_cast<uintptr_t>(sqlite3_column_text(st, c)) & 1;
        sum += size_t(sqlite3_column_bytes(st, c));
        break;
      case SQLITE_INTEGER: sum += size_t(sqlite3_column_int64(st, c)); break;
      default: break;
    }
  }
  return sum;
}

// The list's rows read with the list's statements and nothing else done with them.
size_t plain_read(Store& s, sqlite3_stmt* sessions, sqlite3_stmt* entries, int id_col, int has_col) {
  size_t sum = 0;
  while (sqlite3_step(sessions) == SQLITE_ROW) {
    sum += read_row(sessions);
    if (sqlite3_column_int64(sessions, has_col) == 0) continue;
    sqlite3_reset(entries);
    sqlite3_bind_text64(entries, 1, reinterpret_cast<const char*>(sqlite3_column_text(sessions, id_col)),
                        sqlite3_uint64(sqlite3_column_bytes(sessions, id_col)), SQLITE_STATIC, SQLITE_UTF8);
    while (sqlite3_step(entries) == SQLITE_ROW) sum += read_row(entries);
  }
  sqlite3_reset(sessions);
  sqlite3_reset(entries);
  (void)s;
  return sum;
}

int column_of(sqlite3_stmt* st, const char* name) {
  for (int c = 0; c < sqlite3_column_count(st); c++)
    if (std::string_view(sqlite3_column_name(st, c)) == name) return c;
  throw std::runtime_error(name);
}

// Each iteration reads the rows plainly and lists them (in turns, which one goes first); the
// time is the listing's. "x_plain" is the median of the iterations' ratios, robust against
// other work on the machine; "x_plain_mean" the ratio of the totals.
void BM_ListEverythingVsPlainRead(benchmark::State& state) {
  auto o = open_store(data_dir(), migrations());
  if (!o) {
    state.SkipWithError(o.error().message().c_str());
    return;
  }
  sqlite3_stmt* sessions = prepare(o->store, kSelectSessions);
  sqlite3_stmt* entries = prepare(o->store, kSelectEntries);
  const int id_col = column_of(sessions, "id"), has_col = column_of(sessions, "has_timeline");
  double plain = 0, listed = 0;
  std::vector<double> ratios;
  size_t bytes = 0;
  bool plain_first = true;
  for (auto _ : state) {
    double p = 0, t = 0;
    for (int turn = 0; turn < 2; turn++) {
      const auto t0 = Clock::now();
      if ((turn == 0) == plain_first) {
        benchmark::DoNotOptimize(plain_read(o->store, sessions, entries, id_col, has_col));
        p = seconds_since(t0);
      } else {
        auto l = list_sessions_text(o->store);
        t = seconds_since(t0);
        if (!l) state.SkipWithError(l.error().message().c_str());
        bytes = l ? l->size() : 0;
        benchmark::DoNotOptimize(l);
      }
    }
    plain_first = !plain_first;
    plain += p;
    listed += t;
    ratios.push_back(t / p);
    state.SetIterationTime(t);
  }
  sqlite3_finalize(sessions);
  sqlite3_finalize(entries);
  state.counters["plain_ms"] = plain * 1000 / double(state.iterations());
  state.counters["x_plain"] = median(ratios);
  state.counters["x_plain_mean"] = listed / plain;
  state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ListEverythingVsPlainRead)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// The tree listing, for comparison.
void BM_ListEverythingAsTree(benchmark::State& state) {
  auto o = open_store(data_dir(), migrations());
  if (!o) {
    state.SkipWithError(o.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto l = list_sessions_json(o->store);
    if (!l) state.SkipWithError(l.error().message().c_str());
    benchmark::DoNotOptimize(l->dump());
  }
}
BENCHMARK(BM_ListEverythingAsTree)->Unit(benchmark::kMillisecond);

// The batch's rows written plainly: one immediate transaction, the writers' statements prepared
// once, the same values bound.
void plain_apply(Store& s, sqlite3_stmt* up_session, sqlite3_stmt* up_entry, int session, const std::string& prefix) {
  auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  sqlite3_exec(s.conn.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_reset(up_session);
  sqlite3_clear_bindings(up_session);
  text(up_session, 1, "session-" + std::to_string(session));
  text(up_session, 2, "regular");
  text(up_session, 3, "Meeting " + std::to_string(session));
  text(up_session, 4, "");
  text(up_session, 5, "ready");
  sqlite3_bind_int64(up_session, 6, 1765000000000LL + session);
  text(up_session, 7, "");
  text(up_session, 8, "");
  sqlite3_bind_int64(up_session, 9, 0);
  sqlite3_bind_int64(up_session, 10, 1);
  text(up_session, 11, R"({"tone":"brief"})");
  text(up_session, 12, "");
  sqlite3_bind_int64(up_session, 17, 1);
  text(up_session, 18, "{}");
  sqlite3_bind_int64(up_session, 19, now_ms());
  sqlite3_step(up_session);
  for (int e = 0; e < 100; e++) {
    sqlite3_reset(up_entry);
    sqlite3_clear_bindings(up_entry);
    text(up_entry, 1, "session-" + std::to_string(session));
    text(up_entry, 2, prefix + std::to_string(e));
    sqlite3_bind_int64(up_entry, 3, 1765000000000LL + e * 1000);
    text(up_entry, 4, "line");
    text(up_entry, 5, "a transcript line of ordinary length, about what was said " + std::to_string(e));
    text(up_entry, 8, e % 2 ? "mic" : "system");
    text(up_entry, 10, "{}");
    if (sqlite3_step(up_entry) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(s.conn.handle()));
  }
  if (sqlite3_exec(s.conn.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(s.conn.handle()));
}

// Each iteration writes 100 new entries plainly into one session, then applies a batch of 100
// new entries to another; the time is the batch's.
void BM_ApplyHundredNewEntriesVsPlainTransaction(benchmark::State& state) {
  auto o = open_store(scratch_dir(), migrations());
  if (!o) {
    state.SkipWithError(o.error().message().c_str());
    return;
  }
  sqlite3_stmt* up_session = prepare(o->store, kUpsertSession);
  sqlite3_stmt* up_entry = prepare(o->store, kUpsertEntry);
  double plain = 0, applied = 0;
  std::vector<double> ratios;
  int round = 0;
  for (auto _ : state) {
    const int s = round % kSessions;
    auto t0 = Clock::now();
    plain_apply(o->store, up_session, up_entry, (s + kSessions / 2) % kSessions, "plain-" + std::to_string(round) + "-");
    const double p = seconds_since(t0);
    plain += p;
    Delta d = batch_of(s, 1, 100, "new-" + std::to_string(round) + "-");
    round++;
    t0 = Clock::now();
    auto r = apply_delta(o->store, d);
    const double t = seconds_since(t0);
    applied += t;
    ratios.push_back(t / p);
    state.SetIterationTime(t);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  sqlite3_finalize(up_session);
  sqlite3_finalize(up_entry);
  state.counters["plain_ms"] = plain * 1000 / double(state.iterations());
  state.counters["x_plain"] = median(ratios);
  state.counters["x_plain_mean"] = applied / plain;
}
BENCHMARK(BM_ApplyHundredNewEntriesVsPlainTransaction)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_OpenWithChecks(benchmark::State& state) {
  const fs::path& d = data_dir();
  for (auto _ : state) {
    auto o = open_store(d, migrations());
    if (!o) state.SkipWithError(o.error().message().c_str());
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_OpenWithChecks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
