// The detector's per-tick work: naming the processes of a busy machine, one state-machine tick,
// reading a snapshot, and classifying a desktop's window titles (done once per browser meeting).
#include <benchmark/benchmark.h>

#include "meeting_detect/machine.h"
#include "meeting_detect/source.h"

using namespace meeting_detect;

namespace {

// The result holds n + 1 processes, so range 4 names five. The file name "app" is in no row, which
// makes the first n lookups walk the whole table before giving up; the Zoom entry comes last and
// is the single candidate.
std::vector<Proc> busy_machine(std::size_t n) {
  std::vector<Proc> procs;
  for (std::size_t i = 0; i < n; ++i) procs.push_back({static_cast<std::uint32_t>(1000 + i), "/usr/lib/app-" + std::to_string(i) + "/app"});
  procs.push_back({42, "/opt/zoom/zoom"});
  return procs;
}

void BM_Candidates(benchmark::State& state) {
  const auto procs = busy_machine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(meeting_candidates(procs));
}
BENCHMARK(BM_Candidates)->Arg(4)->Arg(32);

void BM_Tick(benchmark::State& state) {
  const auto procs = busy_machine(8);
  MeetingMachine m;
  // A machine starts disabled, and a disabled tick returns before it looks at the processes.
  m.enabled = true;
  Instant now{};
  for (auto _ : state) {
    // The first tick makes Zoom pending and the fourth, 3 s later, confirms it; from then on the
    // loop measures a running meeting.
    now += std::chrono::seconds(1);
    benchmark::DoNotOptimize(meeting_tick(m, now, procs));
  }
}
BENCHMARK(BM_Tick);

void BM_ParseSnapshot(benchmark::State& state) {
  std::string text = R"({"processes":[)";
  for (int i = 0; i < 16; ++i) text += (i ? "," : "") + std::string("[") + std::to_string(100 + i) + R"(,"/usr/bin/app)" + std::to_string(i) + R"("])";
  text += R"(],"titles":["Inbox - Mail","Meet - abc-defg-hij - Chromium","Terminal"]})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_snapshot(text));
}
BENCHMARK(BM_ParseSnapshot);

void BM_ClassifyTitles(benchmark::State& state) {
  std::vector<std::string> titles;
  // The literal is split because a hex escape takes in all hex digits that follow, and "be" would
  // be read as part of it.
  for (int i = 0; i < 40; ++i) titles.push_back("Document " + std::to_string(i) + " \xE2\x80\x93 \xC3\x9C" "bersicht - Editor");
  titles.push_back("Meet - abc-defg-hij - Google Chrome");
  for (auto _ : state) benchmark::DoNotOptimize(classify_browser_titles(titles));
}
BENCHMARK(BM_ClassifyTitles);

}  // namespace

BENCHMARK_MAIN();
