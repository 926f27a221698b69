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

#include "kalmet/engine_run.h"
#include "kalmet_aec3/frame_driver.h"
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

namespace {
// The whole canceller (linear stage and suppression) over 16 kHz mono signals; the two blocks of
// latency are removed so output[i] belongs to capture[i].
std::vector<float> run_full(const std::vector<float>& x, const std::vector<float>& y,
                            kalmet::simd::SimdBackend backend) {
  EchoCancellerFrameProcessor p(EchoCanceller3Config{}, 16000, backend);
  const std::size_t n = std::min(x.size(), y.size()) / 160 * 160;
  std::vector<float> out(n + 128, 0.0f);
  for (std::size_t f = 0; f < n; f += 160) {
    p.process(std::span<const float>(x).subspan(f, 160), std::span<const float>(y).subspan(f, 160),
              std::span<float>(out).subspan(f, 160));
  }
  return std::vector<float>(out.begin() + 128, out.begin() + 128 + n);
}

using kalmet::aec3::synthetic::energy;
using kalmet::aec3::synthetic::ratio_db;

// Whole canceller on speech-like far end: [0, 8) s far end only, [8, 10) s near end only,
// [10, 12) s double talk; and an abrupt echo path change at 5 s of a far-end-only signal.
// Targets: far-end-only ERLE median >= 30 dB after 4 s; near end alone loses < 1 dB; double
// talk reported (target < 6 dB); no NaN or sample beyond full scale; re-convergence (0.25 s
// windows back above 25 dB) within 2 s of the change.
int full_canceller(kalmet::simd::SimdBackend backend) {
  constexpr std::size_t kRate = 16000;
  const double delays_ms[] = {5, 40, 120, 300};
  struct Path {
    double tail_ms;
    double erl_db;
  };
  const Path paths[] = {{20, 6}, {35, 12}, {50, 20}};
  int failures = 0;
  std::uint32_t seed = 500;
  std::printf("whole canceller\n");
  for (const double delay_ms : delays_ms) {
    for (const Path& p : paths) {
      ++seed;
      const std::size_t n = 12 * kRate;
      auto x = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, seed);
      std::fill(x.begin() + 8 * kRate, x.begin() + 10 * kRate, 0.0f);
      const auto h = synthetic::echo_path(static_cast<std::size_t>(delay_ms * 16.0), p.tail_ms, p.erl_db, seed + 1);
      auto echo = synthetic::convolve(x, h);
      echo.resize(n);
      auto near = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, seed + 2);
      for (std::size_t i = 0; i < n; ++i) near[i] = i < 8 * kRate ? 0.0f : 0.5f * near[i];
      std::mt19937 rng(seed + 3);
      std::normal_distribution<float> noise(0.0f, 3.0f);
      std::vector<float> y(n);
      for (std::size_t i = 0; i < n; ++i) y[i] = echo[i] + near[i] + noise(rng);
      const auto out = run_full(x, y, backend);
      bool finite = true;
      for (float v : out) finite = finite && std::isfinite(v) && std::fabs(v) <= 32768.0f;
      std::vector<double> w;
      for (std::size_t s = 4 * kRate; s + kRate / 2 <= 8 * kRate; s += kRate / 2) {
        w.push_back(ratio_db(energy(y, s, s + kRate / 2), energy(out, s, s + kRate / 2)));
      }
      std::sort(w.begin(), w.end());
      const double median = w[w.size() / 2];
      const double near_loss = ratio_db(energy(y, 8 * kRate + 4000, 10 * kRate - 500),
                                        energy(out, 8 * kRate + 4000, 10 * kRate - 500));
      const double dt_loss = ratio_db(energy(near, 10 * kRate + 2000, 12 * kRate - 500),
                                      energy(out, 10 * kRate + 2000, 12 * kRate - 500));
      const bool ok = finite && median >= 30.0 && std::fabs(near_loss) < 1.0;
      if (!ok) ++failures;
      std::printf("delay %5.0f ms tail %2.0f ms erl %2.0f dB | far-end ERLE median %6.2f dB | near-end "
                  "loss %5.2f dB | double-talk loss %5.2f dB%s | %s\n",
                  delay_ms, p.tail_ms, p.erl_db, median, near_loss, dt_loss,
                  dt_loss < 6.0 ? "" : " (above 6 dB)", ok ? "ok" : "MISS");
    }
  }
  // Echo path change.
  const std::size_t n = 10 * kRate, change = 5 * kRate;
  const auto x = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, 900);
  const auto a = synthetic::convolve(x, synthetic::echo_path(640, 40.0, 10.0, 901));
  const auto b = synthetic::convolve(x, synthetic::echo_path(1280, 30.0, 8.0, 902));
  std::mt19937 rng(903);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = (i < change ? a[i] : b[i]) + noise(rng);
  const auto out = run_full(x, y, backend);
  // Time after the change from which every active 0.25 s window stays above 25 dB.
  double reconverged_s = -1.0;
  for (std::size_t s = change; s + kRate / 4 <= n; s += kRate / 4) {
    bool all = true;
    for (std::size_t t = s; t + kRate / 4 <= n; t += kRate / 4) {
      if (energy(x, t, t + kRate / 4) < 1e6) continue;  // far end silent in this window
      if (ratio_db(energy(y, t, t + kRate / 4), energy(out, t, t + kRate / 4)) < 25.0) all = false;
    }
    if (all) {
      reconverged_s = double(s - change) / kRate;
      break;
    }
  }
  const bool ok = reconverged_s >= 0.0 && reconverged_s <= 2.0;
  if (!ok) ++failures;
  std::printf("echo path change: back above 25 dB after %.2f s | %s\n", reconverged_s, ok ? "ok" : "MISS");
  return failures;
}
// The same at 48 kHz for the engine tool: 6 s white far end, 30 ms delay, 40 ms tail, 10 dB
// echo return loss, microphone noise at about -80 dBFS.
int write_engine_scenario(const std::string& folder) {
  const std::size_t n = 6 * 48000;
  const auto x = synthetic::far_end(synthetic::FarEnd::WhiteNoise, n, 17);
  std::vector<float> y = synthetic::convolve(x, synthetic::echo_path(1440, 40.0, 10.0, 18));
  y.resize(n);
  std::mt19937 rng(19);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  for (float& v : y) v += noise(rng);
  for (const auto& [name, signal] : {std::pair{"/far48.wav", &x}, std::pair{"/mic48.wav", static_cast<const std::vector<float>*>(&y)}}) {
    auto r = platform::files::write_file_atomic(folder + name, wav16::encode_at(*signal, 48000));
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
  return 0;
}
}  // namespace

namespace {
// The whole engine at 48 kHz as a live session configures it, measured on what the recogniser
// hears (16 kHz): far-end-only ERLE median after convergence >= 30 dB, near end alone loses
// < 1 dB, double-talk loss reported (target < 6 dB), no NaN or sample beyond full scale, and
// re-convergence after an abrupt echo path change within 2 s.
int whole_engine() {
  namespace er = kalmet::engine_run;
  const double delays_ms[] = {5, 40, 120, 300};
  struct Path {
    double tail_ms;
    double erl_db;
  };
  const Path paths[] = {{20, 6}, {35, 12}, {50, 20}};
  int failures = 0;
  std::uint32_t seed = 700;
  std::vector<double> erles, dts;
  std::printf("whole engine, 48 kHz, measured at 16 kHz\n");
  for (const double delay_ms : delays_ms) {
    for (const Path& p : paths) {
      seed += 10;
      er::QualityScenario sc;
      sc.delay_ms = delay_ms;
      sc.tail_ms = p.tail_ms;
      sc.erl_db = p.erl_db;
      sc.seed = seed;
      const er::QualityResult q = er::evaluate(sc);
      const bool ok = q.sane && q.far_erle_median_db >= 30.0 && std::fabs(q.near_loss_db) < 1.0;
      if (!ok) ++failures;
      erles.push_back(q.far_erle_median_db);
      dts.push_back(q.double_talk_loss_db);
      std::printf("delay %5.0f ms tail %2.0f ms erl %2.0f dB | est %6.1f ms | far-end ERLE median %6.2f dB | "
                  "near-end loss %5.2f dB | double-talk loss %5.2f dB%s | %s%s\n",
                  delay_ms, p.tail_ms, p.erl_db, q.delay_ms ? *q.delay_ms : -1.0, q.far_erle_median_db,
                  q.near_loss_db, q.double_talk_loss_db, q.double_talk_loss_db < 6.0 ? "" : " (above 6 dB)",
                  ok ? "ok" : "MISS", q.sane ? "" : " (NaN or beyond full scale)");
    }
  }
  std::sort(erles.begin(), erles.end());
  std::sort(dts.begin(), dts.end());
  std::printf("engine: median far-end ERLE %.2f dB, median double-talk loss %.2f dB\n", erles[erles.size() / 2],
              dts[dts.size() / 2]);
  const auto t = er::reconvergence_s(950);
  const bool ok = t && *t <= 2.0;
  if (!ok) ++failures;
  std::printf("engine echo path change: back above 25 dB after %.2f s | %s\n", t ? *t : -1.0, ok ? "ok" : "MISS");
  return failures;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-scenario") == 0) return write_scenario(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--write-engine-scenario") == 0) return write_engine_scenario(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--engine") == 0) return whole_engine() == 0 ? 0 : 1;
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
  failures += full_canceller(backend);
  failures += whole_engine();
  return failures == 0 ? 0 : 1;
}
