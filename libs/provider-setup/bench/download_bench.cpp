// Throughput of the verified download from a loopback server (hash, write, fsync, re-hash of the
// file, atomic replace) beside a plain hash of the same bytes in memory, and of sha256_file.
#include <benchmark/benchmark.h>

#include "provider_setup/install/download.h"
#include "support.h"

using namespace provider_setup::install;

namespace {

const std::string& body(std::size_t mib) {
  static std::map<std::size_t, std::string> bodies;
  auto& b = bodies[mib];
  if (b.empty()) {
    b.resize(mib * 1'048'576);
    std::mt19937 rng(7);
    for (auto& c : b) c = static_cast<char>(rng());
  }
  return b;
}

void BM_DownloadVerified(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string& bytes = body(mib);
  const std::string digest = ps_test::sha256_hex(bytes);
  ps_test::ReleaseServer server;
  server.set_asset("m.bin", {bytes});
  ps_test::TempDir dir;
  DownloadOptions o;
  o.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
  for (auto _ : state) {
    auto job = job_new("x", 0);
    auto r = download_verified(server.dl("m.bin"), dir.path() / "m.bin", digest, job, o);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DownloadVerified)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: hashing the same bytes in memory only.
void BM_Sha256InMemory(benchmark::State& state) {
  const std::string& bytes = body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ps_test::sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256InMemory)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_Sha256File(benchmark::State& state) {
  const std::string& bytes = body(static_cast<std::size_t>(state.range(0)));
  ps_test::TempDir dir;
  ps_test::write_file(dir.path() / "f.bin", bytes);
  for (auto _ : state) benchmark::DoNotOptimize(sha256_file(dir.path() / "f.bin"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256File)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
