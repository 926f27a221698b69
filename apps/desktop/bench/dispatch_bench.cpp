// Cost of one IPC call through the command table on the event-loop thread: argument
// extraction, the body and the compact JSON encoding of its result. The page polls several
// commands every 250 ms, so this must stay far below that.
#include <benchmark/benchmark.h>

#include "app/app.h"
#include "app/fake_ports.h"
#include "app/overlay.h"

using namespace desktop;

static void BM_SyncCommandWithRecordArguments(benchmark::State& state) {
  ipc::CommandTable table;
  table.add_sync("set_regions", [](const ipc::Args& a) -> ipc::Reply {
    auto rects = a.records("rects", rect_kind());
    return ipc::OJson(rects.size());
  });
  std::string args = R"({"rects":[)";
  for (int i = 0; i < state.range(0); ++i) args += std::string(i ? "," : "") + R"({"x":1,"y":2,"w":300,"h":40,"r":8})";
  args += "]}";
  std::string out;
  for (auto _ : state) {
    table.invoke("set_regions", args, [&](bool, std::string text) { out = std::move(text); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SyncCommandWithRecordArguments)->Arg(1)->Arg(16);

static void BM_LargeResultEncoding(benchmark::State& state) {
  // Like ask_poll with 50 answers of 4 KB each.
  ipc::OJson entries = ipc::OJson::array();
  for (int i = 0; i < 50; ++i) {
    entries.push_back({{"id", i}, {"kind", "chat"}, {"question", "q"}, {"answer", std::string(4096, 'a')}, {"done", true}});
  }
  ipc::CommandTable table;
  table.add_sync("ask_poll", [&](const ipc::Args&) -> ipc::Reply { return entries; });
  std::string out;
  for (auto _ : state) {
    table.invoke("ask_poll", "{}", [&](bool, std::string text) { out = std::move(text); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LargeResultEncoding);

static void BM_GetStatus(benchmark::State& state) {
  App app(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  std::string out;
  for (auto _ : state) {
    app.commands().invoke("get_status", "{}", [&](bool, std::string text) { out = std::move(text); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GetStatus);

BENCHMARK_MAIN();
