// Quality of the noise suppressor inside the whole engine, configured as a live session (48 kHz
// mono, echo canceller on, silent system audio), beside the same engine without the suppressor in
// the same run:
//  - stationary white and pink noise with a 1 kHz tone in bursts: how far the noise floor drops
//    between the bursts, and how the tone's level moves inside them (after 5 s of convergence);
//  - the same with a tone that never stops (a stationary tone is noise to this suppressor);
//  - speech made by espeak-ng (a speech-like synthetic signal when espeak-ng or sox is missing)
//    without noise: the change of its level; and with white noise at about 20 dB SNR.
// Levels 1 (a live session's), 2 and 3 for the noise scenarios; speech at level 1. Prints one line
// per scenario and exits non-zero when a target is missed: noise floor at least 10 dB lower, tone
// and clean speech within 1 dB.
//
// Run (release build recommended): build/release/libs/kalmet-ns/kalmet_ns_eval
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kalmet/engine_run.h"
#include "kalmet_aec3/wav16.h"

namespace {

namespace er = kalmet::engine_run;
constexpr double kRate = 48000.0;

std::vector<float> white(std::size_t n, float rms, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, rms);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

// 1/f noise from white noise through a bank of first-order sections (about -3 dB per octave),
// scaled to the given RMS.
std::vector<float> pink(std::size_t n, float rms, std::uint32_t seed) {
  const auto w = white(n, 1.0f, seed);
  std::vector<float> x(n);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = w[i];
    b0 = 0.99886 * b0 + v * 0.0555179;
    b1 = 0.99332 * b1 + v * 0.0750759;
    b2 = 0.96900 * b2 + v * 0.1538520;
    b3 = 0.86650 * b3 + v * 0.3104856;
    b4 = 0.55000 * b4 + v * 0.5329522;
    b5 = -0.7616 * b5 - v * 0.0168980;
    x[i] = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + v * 0.5362);
    b6 = v * 0.115926;
  }
  double e = 0.0;
  for (float v : x) e += double(v) * v;
  const double scale = rms / std::sqrt(e / double(n));
  for (float& v : x) v = static_cast<float>(v * scale);
  return x;
}

struct Stretch {
  std::size_t from, to;
};

// Tone bursts: on for on_s, off for off_s, repeated; the stretches returned lie inside the bursts
// (or the pauses) with 50 ms kept clear of every edge.
std::vector<Stretch> bursts(std::size_t n, double on_s, double off_s, double from_s, bool inside) {
  std::vector<Stretch> out;
  const double period = on_s + off_s, margin = 0.05;
  for (double t = 0.0; t * kRate < double(n); t += period) {
    const double a = inside ? t + margin : t + on_s + margin;
    const double b = inside ? t + on_s - margin : t + period - margin;
    if (a < from_s) continue;
    const auto to = static_cast<std::size_t>(b * kRate);
    if (to > n) break;
    out.push_back({static_cast<std::size_t>(a * kRate), to});
  }
  return out;
}

double energy(const std::vector<float>& x, const std::vector<Stretch>& s) {
  double e = 0.0;
  for (const auto& r : s) {
    for (std::size_t i = r.from; i < r.to; ++i) e += double(x[i]) * x[i];
  }
  return e;
}

// Energy of the component at `hz` (projection on sine and cosine per stretch).
double tone_energy(const std::vector<float>& x, const std::vector<Stretch>& s, double hz) {
  double e = 0.0;
  for (const auto& r : s) {
    double c = 0.0, q = 0.0;
    for (std::size_t i = r.from; i < r.to; ++i) {
      const double ph = 2.0 * std::numbers::pi * hz * double(i) / kRate;
      c += x[i] * std::cos(ph);
      q += x[i] * std::sin(ph);
    }
    e += 2.0 * (c * c + q * q) / double(r.to - r.from);
  }
  return e;
}

double db(double a, double b) { return 10.0 * std::log10(a / b); }

struct Outputs {
  std::vector<float> plain, suppressed;
  double ns_mean_ms = 0.0, plain_mean_ms = 0.0;
};

int g_level = 1;

Outputs run_both(const std::vector<float>& mic) {
  const std::vector<float> silence(mic.size(), 0.0f);
  er::Options plain, ns;
  plain.time_frames = ns.time_frames = true;
  ns.noise_suppression = true;
  ns.noise_suppression_level = static_cast<std::uint8_t>(g_level);
  auto a = er::run(silence, mic, plain);
  auto b = er::run(silence, mic, ns);
  return {std::move(a.output), std::move(b.output), er::summarize(b.frame_ms).mean_ms,
          er::summarize(a.frame_ms).mean_ms};
}

bool g_ok = true;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("  MISSED: %s\n", what);
    g_ok = false;
  }
}

void tone_scenario(const char* name, const std::vector<float>& noise, bool bursty) {
  const std::size_t n = noise.size();
  std::vector<float> mic(noise);
  const double on = bursty ? 0.4 : 1e9, off = bursty ? 0.6 : 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    if (std::fmod(t, on + off) < on) {
      mic[i] += 3000.0f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * t));
    }
  }
  const Outputs o = run_both(mic);
  const auto tone = bursty ? bursts(n, on, off, 5.0, true) : std::vector<Stretch>{{5 * 48000, n}};
  const double tone_change = db(tone_energy(o.suppressed, tone, 1000.0), tone_energy(o.plain, tone, 1000.0));
  if (bursty) {
    const auto pauses = bursts(n, on, off, 5.0, false);
    const double floor_drop = db(energy(o.plain, pauses), energy(o.suppressed, pauses));
    std::printf("%-34s noise floor -%.1f dB, tone %+.2f dB\n", name, floor_drop, tone_change);
    check(floor_drop >= 10.0, "noise floor at least 10 dB lower");
    check(std::fabs(tone_change) <= 1.0, "tone within 1 dB");
  } else {
    // Everything but the tone: the whole output minus the tone's share.
    const double rest_plain = energy(o.plain, tone) - tone_energy(o.plain, tone, 1000.0);
    const double rest_ns = energy(o.suppressed, tone) - tone_energy(o.suppressed, tone, 1000.0);
    std::printf("%-34s noise floor -%.1f dB, tone %+.2f dB (a steady tone counts as noise; no target)\n", name,
                db(rest_plain, rest_ns), tone_change);
  }
}

// espeak-ng at 22.05 kHz, resampled by sox to 48 kHz; empty when either tool is missing.
std::vector<float> espeak_speech() {
  const auto dir = std::filesystem::temp_directory_path() / ("kalmet_ns_eval_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto raw = (dir / "speech.wav").string(), at48 = (dir / "speech48.wav").string();
  const std::string text =
      "Good morning everyone. Thanks for joining the weekly planning meeting. Today we will review the "
      "release schedule, the open issues from last week, and the budget for the next quarter.";
  std::vector<float> out;
  const std::string cmd = "espeak-ng -s 150 -w '" + raw + "' \"" + text + "\" >/dev/null 2>&1 && sox '" + raw +
                          "' -r 48000 -b 16 -c 1 '" + at48 + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(at48, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto d = kalmet::aec3::wav16::decode_at(ss.str(), 48000);
    if (d.error.empty()) out = std::move(d.samples);
  }
  std::filesystem::remove_all(dir);
  return out;
}

// Level change of speech over its active frames (10 ms frames within 30 dB of the loudest).
double speech_change_db(const std::vector<float>& in, const Outputs& o, std::size_t from) {
  const std::size_t frame = 480;
  double peak = 0.0;
  std::vector<double> fe;
  for (std::size_t f = from / frame; (f + 1) * frame <= in.size(); ++f) {
    double e = 0.0;
    for (std::size_t i = f * frame; i < (f + 1) * frame; ++i) e += double(in[i]) * in[i];
    fe.push_back(e);
    peak = std::max(peak, e);
  }
  double a = 0.0, b = 0.0;
  for (std::size_t k = 0; k < fe.size(); ++k) {
    if (fe[k] < peak * 1e-3) continue;
    const std::size_t f = from / frame + k;
    for (std::size_t i = f * frame; i < (f + 1) * frame; ++i) {
      a += double(o.suppressed[i]) * o.suppressed[i];
      b += double(o.plain[i]) * o.plain[i];
    }
  }
  return db(a, b);
}

}  // namespace

int main() {
  const std::size_t n = static_cast<std::size_t>(20.0 * kRate);
  for (int level : {1, 2, 3}) {
    g_level = level;
    std::printf("noise suppressor level %d in the live engine beside echo cancellation alone%s\n", level,
                level == 1 ? " (the level of the live configuration's option, which no session turns on)" : "");
    tone_scenario("white noise -40 dBFS + tone bursts", white(n, 330.0f, 1), true);
    tone_scenario("pink noise -40 dBFS + tone bursts", pink(n, 330.0f, 2), true);
    tone_scenario("white noise -50 dBFS + tone bursts", white(n, 104.0f, 3), true);
  }
  g_level = 1;
  tone_scenario("white noise + steady tone", white(n, 330.0f, 4), false);

  auto speech = espeak_speech();
  const char* source = "espeak-ng";
  if (speech.empty()) {
    speech = er::scenario::speech_like(static_cast<std::size_t>(12.0 * kRate), 7);
    source = "synthetic speech-like";
  }
  // Speech from 3 s on, after a silent lead-in; repeated twice so the estimates have settled.
  std::vector<float> clean(static_cast<std::size_t>(3.0 * kRate), 0.0f);
  for (int r = 0; r < 2; ++r) clean.insert(clean.end(), speech.begin(), speech.end());
  // A very quiet floor (-100 dBFS) keeps the silent stretches from being skipped as exact zeros.
  const auto hiss = white(clean.size(), 0.3f, 11);
  for (std::size_t i = 0; i < clean.size(); ++i) clean[i] += hiss[i];
  const Outputs o = run_both(clean);
  const std::size_t second_pass = static_cast<std::size_t>(3.0 * kRate) + speech.size();
  const double change = speech_change_db(clean, o, second_pass);
  std::printf("%-34s speech %+.2f dB (%s, %.1f s)\n", "clean speech", change, source, double(speech.size()) / kRate);
  check(std::fabs(change) <= 1.0, "clean speech within 1 dB");

  std::vector<float> noisy(clean);
  const auto w = white(noisy.size(), 150.0f, 12);
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += w[i];
  const Outputs on = run_both(noisy);
  std::printf("%-34s speech frames %+.2f dB\n", "speech + white noise -47 dBFS", speech_change_db(clean, on, second_pass));
  std::printf("frame cost (this run, whole engine): %.3f ms with suppression, %.3f ms echo cancellation alone\n",
              o.ns_mean_ms, o.plain_mean_ms);
  std::printf(g_ok ? "all targets met\n" : "targets missed\n");
  return g_ok ? 0 : 1;
}
