// Throughput of the verified download from a loopback server (hash, write, fsync, re-hash of the
// file, atomic replace) beside a plain hash of the same bytes in memory, and of sha256_file; and
// unpacking a tarball of many small entries beside writing the same files directly.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "provider_setup/install/archive.h"
#include "provider_setup/install/download.h"
#include "support.h"

using namespace provider_setup::install;

namespace {

// Makes each size once and keeps it, so repeated runs of a benchmark do not pay for it again. The
// fixed seed gives the same bytes in every run. The returned reference stays good when other sizes
// are added, because a std::map does not move its elements.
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
  // The payload, its digest and the server are prepared ahead of the loop, so none of that is
  // timed.
  const std::string digest = ps_test::sha256_hex(bytes);
  ps_test::ReleaseServer server;
  server.set_asset("m.bin", {bytes});
  ps_test::TempDir dir;
  DownloadOptions o;
  // Gives no figure for free space, in place of one that depends on the machine.
  o.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
  for (auto _ : state) {
    auto job = job_new("x", 0);
    // Every round writes to the same path, so the benchmark holds at most one finished copy
    // however many rounds are run.
    auto r = download_verified(server.dl("m.bin"), dir.path() / "m.bin", digest, job, o);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// The arguments are MiB. Wall time is used because much of the work is waiting for the socket and
// the disk, which the CPU time of this thread would miss.
BENCHMARK(BM_DownloadVerified)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: hashing the same bytes in memory only.
void BM_Sha256InMemory(benchmark::State& state) {
  const std::string& bytes = body(static_cast<std::size_t>(state.range(0)));
  // DoNotOptimize keeps the compiler from dropping a digest that nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(ps_test::sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// Default timing is enough here: the loop only computes and waits for nothing.
BENCHMARK(BM_Sha256InMemory)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_Sha256File(benchmark::State& state) {
  const std::string& bytes = body(static_cast<std::size_t>(state.range(0)));
  ps_test::TempDir dir;
  // Written once before the loop; the rounds only read it, so later ones may be served from the
  // page cache rather than the disk.
  ps_test::write_file(dir.path() / "f.bin", bytes);
  for (auto _ : state) benchmark::DoNotOptimize(sha256_file(dir.path() / "f.bin"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256File)->Arg(256)->Unit(benchmark::kMillisecond);

// A release's shape: `entries` files of 4 KiB in a few folders.
std::vector<ps_test::Entry> small_entries(std::size_t entries) {
  std::vector<ps_test::Entry> out;
  for (std::size_t i = 0; i < entries; ++i) {
    // The index modulo 8 picks the folder and the full index names the file, so names never
    // collide: entry 9 is build/lib1/f9.
    out.push_back({"build/lib" + std::to_string(i % 8) + "/f" + std::to_string(i), std::string(4096, 'x')});
  }
  return out;
}

void BM_UnpackSmallEntries(benchmark::State& state) {
  const auto entries = small_entries(static_cast<std::size_t>(state.range(0)));
  ps_test::TempDir dir;
  ps_test::write_file(dir.path() / "a.tgz", ps_test::make_tgz(entries));
  int round = 0;
  for (auto _ : state) {
    auto job = job_new("x", 0);
    // A new folder for each round, out0, out1 and so on, so unpacking never meets files from the
    // round before.
    const auto out = dir.path() / ("out" + std::to_string(round++));
    if (auto r = unpack_archive(dir.path() / "a.tgz", out, job); !r) state.SkipWithError(r.error().message().c_str());
    // Removing the tree is kept out of the measured time but done every round, or the temporary
    // folder would grow by the whole set each time.
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries.size()));
}
// At 4096 bytes an entry, 10'000 entries come to about 39 MiB of content.
BENCHMARK(BM_UnpackSmallEntries)->Arg(400)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same files written straight from memory (folders made once each).
void BM_WriteSmallFiles(benchmark::State& state) {
  const auto entries = small_entries(static_cast<std::size_t>(state.range(0)));
  ps_test::TempDir dir;
  int round = 0;
  for (auto _ : state) {
    const auto out = dir.path() / ("out" + std::to_string(round++));
    // The 8 has to match the modulo in small_entries: open does not create folders, so a file in a
    // ninth one would fail.
    for (int f = 0; f < 8; ++f) std::filesystem::create_directories(out / "build" / ("lib" + std::to_string(f)));
    for (const auto& e : entries) {
      const int fd = ::open((out / e.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, e.bytes.data(), e.bytes.size()) < 0) state.SkipWithError("write failed");
      if (fd >= 0) ::close(fd);
    }
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
  }
  // Counts files, as the unpacking benchmark does, so the two rates can be compared directly.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries.size()));
}
// Keep the sizes and the wall-time setting the same as for BM_UnpackSmallEntries, or the baseline
// no longer lines up with it.
BENCHMARK(BM_WriteSmallFiles)->Arg(400)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
