// Quality evaluation of the linear stage on deterministic synthetic echo scenarios: far-end white
// and speech-like noise, echo delays of 5, 40, 120 and 300 ms, decaying random impulse responses
// of 20 to 50 ms and echo return losses of 6 to 20 dB, microphone noise at about -70 dBFS. Prints one line per scenario and a summary;
// exits non-zero when a target is missed (delay within one block after at most 2 s of active
// far end; median linear-stage ERLE of at least 15 dB after convergence).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kalmet_aec3/linear_run.h"
#include "kalmet_aec3/wav16.h"
#include "platform/files.h"

using namespace kalmet::aec3;

namespace {
// Writes a short seeded scenario (3 s white far end, 40 ms delay, 30 ms tail, 10 dB echo return
// loss) as far.wav and mic.wav into a folder, for the developer tool's end-to-end test.
int write_scenario(const std::string& folder) {
  const std::size_t n = 3 * 16000;
  const auto x = synthetic::far_end(synthetic::FarEnd::WhiteNoise, n, 7);
  const auto y = synthetic::convolve(x, synthetic::echo_path(640, 30.0, 10.0, 8));
  for (const auto& [name, signal] : {std::pair{"/far.wav", &x}, std::pair{"/mic.wav", &y}}) {
    auto r = platform::files::write_file_atomic(folder + name, wav16::encode(*signal));
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-scenario") == 0) return write_scenario(argv[2]);
  kalmet::simd::SimdBackend backend = kalmet::simd::detect();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fallback") == 0) backend = kalmet::simd::SimdBackend::Fallback;
    if (std::strcmp(argv[i], "--sse2") == 0) backend = kalmet::simd::SimdBackend::Sse2;
  }
  constexpr std::size_t kRate = 16000;
  constexpr double kSeconds = 10.0;
  const std::size_t n = static_cast<std::size_t>(kSeconds * kRate);
  const double delays_ms[] = {5, 40, 120, 300};
  struct Path {
    double tail_ms;
    double erl_db;
  };
  const Path paths[] = {{20, 6}, {35, 12}, {50, 20}};
  int failures = 0;
  std::vector<double> all_erle;
  std::printf("backend %s\n", kalmet::simd::backend_name(backend));
  std::uint32_t seed = 1;
  for (const auto kind : {synthetic::FarEnd::WhiteNoise, synthetic::FarEnd::SpeechLike}) {
    for (const double delay_ms : delays_ms) {
      for (const Path& p : paths) {
        ++seed;
        const auto x = synthetic::far_end(kind, n, seed);
        const auto delay = static_cast<std::size_t>(delay_ms * 16.0);
        const auto h = synthetic::echo_path(delay, p.tail_ms, p.erl_db, seed + 1000);
        auto y = synthetic::convolve(x, h);
        // Microphone noise at about -70 dBFS.
        std::mt19937 noise_rng(seed + 2000);
        std::normal_distribution<float> noise(0.0f, 10.0f);
        for (float& v : y) v += noise(noise_rng);
        LinearRunOptions options;
        options.backend = backend;
        const LinearRunReport r = run_linear(x, y, options);

        // Delay: the applied delay (blocks) within one block of the true delay less the headroom
        // the estimator keeps, judged at the estimate after 2 s of active far end.
        const std::size_t active =
            kind == synthetic::FarEnd::WhiteNoise ? 2 * kRate : 2 * kRate * 4 / 3;
        const LinearRunReport early = run_linear(std::span<const float>(x).first(active),
                                                 std::span<const float>(y).first(active), options);
        const long headroom = static_cast<long>(options.config.delay.headroom_samples);
        const long true_blocks = (static_cast<long>(delay) - headroom) / 64;
        const bool delay_ok =
            early.delay_samples &&
            std::labs(static_cast<long>(*early.delay_samples / 64) - std::max(true_blocks, 0L)) <= 1;

        // ERLE per 1 s window after 3 s, far-end-active windows only.
        std::vector<double> windows;
        for (std::size_t s = 3; s < static_cast<std::size_t>(kSeconds); ++s) {
          if (auto e = erle_db(y, r.output, s * kRate, (s + 1) * kRate)) windows.push_back(*e);
        }
        std::sort(windows.begin(), windows.end());
        const double median = windows.empty() ? 0.0 : windows[windows.size() / 2];
        all_erle.push_back(median);
        const bool erle_ok = median >= 15.0;
        if (!delay_ok || !erle_ok) ++failures;
        std::printf("%-11s delay %5.0f ms tail %2.0f ms erl %2.0f dB | delay@2s %5s est %5ld "
                    "first-estimate block %4ld | median ERLE %6.2f dB %s\n",
                    kind == synthetic::FarEnd::WhiteNoise ? "white" : "speech-like", delay_ms,
                    p.tail_ms, p.erl_db, delay_ok ? "ok" : "MISS",
                    early.delay_samples ? static_cast<long>(*early.delay_samples) : -1L,
                    r.blocks_to_first_estimate ? static_cast<long>(*r.blocks_to_first_estimate) : -1L,
                    median, erle_ok ? "ok" : "LOW");
      }
    }
  }
  std::sort(all_erle.begin(), all_erle.end());
  std::printf("scenarios %zu, failures %d, median of medians %.2f dB\n", all_erle.size(), failures,
              all_erle[all_erle.size() / 2]);
  return failures == 0 ? 0 : 1;
}
