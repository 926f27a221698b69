// Store performance on a database of 1,000 sessions with 200 entries each: applying a batch
// of 100 new entries (target: under 5 ms median), listing everything (under 100 ms) and
// opening the file with its integrity and version checks (under 200 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "session_store/sessions.h"
#include "session_store/store.h"

namespace fs = std::filesystem;
using namespace session_store;

namespace {

constexpr int kSessions = 1000;
constexpr int kEntries = 200;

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

void BM_ApplyHundredNewEntries(benchmark::State& state) {
  auto o = open_store(data_dir(), migrations());
  if (!o) {
    state.SkipWithError(o.error().message().c_str());
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Delta d = batch_of(round % kSessions, 1, 100, "new-" + std::to_string(round) + "-");
    round++;
    state.ResumeTiming();
    auto r = apply_delta(o->store, d);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_ApplyHundredNewEntries)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ListEverything(benchmark::State& state) {
  auto o = open_store(data_dir(), migrations());
  if (!o) {
    state.SkipWithError(o.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto l = list_sessions_json(o->store);
    if (!l) state.SkipWithError(l.error().message().c_str());
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_ListEverything)->Unit(benchmark::kMillisecond);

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
