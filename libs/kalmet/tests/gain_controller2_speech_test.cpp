// Gain controller 2's voice activity detector and adaptive digital gain on real speech
// (espeak-ng): the detector tells a talker from noise, a quiet talker over low noise is raised
// toward the target level, and the same noise alone is not raised.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kalmet/audio_buffer.h"
#include "kalmet/gain_controller2.h"
#include "kalmet_agc2/rnn_vad/rnn.h"
#include "kalmet_agc2/vad_wrapper.h"
#include "kalmet_simd/simd.h"

namespace kalmet {
namespace {

constexpr std::size_t kFrame = 480;
constexpr double kRate = 48000.0;
// The speech level the default settings aim for: 5 dB of headroom below full scale plus the
// saturation protector's headroom for the speech peaks, 20 dB at first and kept within 12-25 dB
// as it learns the talker's peaks.
constexpr double kTargetDbfs = -25.0, kHighestTargetDbfs = -17.0, kLowestTargetDbfs = -30.0;
constexpr float kInitialGainDb = 15.0f;

double dbfs(double mean_square) { return 10.0 * std::log10(mean_square + 1e-20); }

std::vector<double> frame_energies(const std::vector<float>& x) {
  std::vector<double> e(x.size() / kFrame, 0.0);
  for (std::size_t f = 0; f < e.size(); ++f) {
    for (std::size_t i = 0; i < kFrame; ++i) e[f] += double(x[f * kFrame + i]) * x[f * kFrame + i];
    e[f] /= double(kFrame);
  }
  return e;
}

// espeak-ng's default voice saying `text`, at 48 kHz (full scale 1.0).
std::vector<float> espeak_48k(const std::string& text) {
  const auto dir = std::filesystem::temp_directory_path() / ("gc2_speech_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = (dir / "speech.wav").string(), raw = (dir / "speech.f32").string();
  const std::string cmd = "espeak-ng -s 160 -w '" + wav + "' '" + text + "' && sox '" + wav +
                          "' -r 48000 -c 1 -e floating-point -b 32 -t raw '" + raw + "'";
  std::vector<float> x;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(raw, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    x.resize(bytes.size() / sizeof(float));
    std::memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
  }
  std::filesystem::remove_all(dir);
  return x;
}

// Speech frames: within 20 dB of the talker's loudest frames.
std::vector<bool> speech_frames(const std::vector<float>& clean) {
  const auto e = frame_energies(clean);
  double peak = 0.0;
  for (double v : e) peak = std::max(peak, v);
  std::vector<bool> active(e.size());
  for (std::size_t f = 0; f < e.size(); ++f) active[f] = e[f] > peak * 0.01;
  return active;
}

// The level of `x` over the speech frames in [from, to) seconds (all frames when none given).
double level_dbfs(const std::vector<float>& x, const std::vector<bool>& active, double from, double to) {
  const auto e = frame_energies(x);
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t f = std::size_t(from * 100); f < std::min(e.size(), std::size_t(to * 100)); ++f) {
    if (!active.empty() && !active[f]) continue;
    sum += e[f];
    ++n;
  }
  return dbfs(n ? sum / double(n) : 0.0);
}

enum class Noise { White, Fan, Rumble };

// Steady noise at `level_dbfs`: white, a fan's hum with harmonics over filtered noise, or a
// low rumble (white noise low-passed twice).
std::vector<float> noise(Noise kind, std::size_t n, double level_dbfs, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  std::vector<double> x(n);
  double low = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = d(rng);
    if (kind == Noise::White) {
      x[i] = w;
    } else if (kind == Noise::Rumble) {
      low += 0.02 * (w - low);
      x[i] = i ? x[i - 1] + 0.05 * (low - x[i - 1]) : 0.0;
    } else {
      low += 0.05 * (w - low);  // air noise, low-passed
      const double t = double(i) / kRate;
      x[i] = 4.0 * low + 0.3 * std::sin(2 * M_PI * 100.0 * t) + 0.15 * std::sin(2 * M_PI * 200.0 * t + 1.0) +
             0.08 * std::sin(2 * M_PI * 300.0 * t + 2.0);
    }
  }
  double ms = 0.0;
  for (double v : x) ms += v * v;
  const double g = std::pow(10.0, level_dbfs / 20.0) / std::sqrt(ms / double(n));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = float(g * x[i]);
  return out;
}

struct Outcome {
  std::vector<float> out;
  std::vector<float> gain_db;  // adaptive gain after each frame
};

// Gain controller 2 with its adaptive digital gain (default settings) over `x`, frame by frame.
Outcome run(const std::vector<float>& x) {
  GainController2Config config;
  config.adaptive_digital_enabled = true;
  GainController2 gc(config, {}, 48000, 1, true);
  Outcome o;
  o.out.resize(x.size() / kFrame * kFrame);
  for (std::size_t at = 0; at + kFrame <= x.size(); at += kFrame) {
    AudioBuffer b(48000, 1, 48000, 1, 48000);
    const std::span<const float> src[1] = {std::span<const float>(x).subspan(at, kFrame)};
    b.copy_from(src);
    gc.process(false, b);
    const std::span<float> dst[1] = {std::span<float>(o.out).subspan(at, kFrame)};
    b.copy_to(1, dst);
    o.gain_db.push_back(*gc.adaptive_gain_db());
  }
  return o;
}

const char* const kText =
    "Good morning everyone, thanks for joining the weekly planning meeting. Today we review the release "
    "schedule, the open issues from last week and the budget for the next quarter. Please keep your "
    "updates short, and tell us when something blocks your work.";

std::vector<float> scaled_to(std::vector<float> x, const std::vector<bool>& active, double dbfs_level) {
  const double g = std::pow(10.0, (dbfs_level - level_dbfs(x, active, 0, 1e9)) / 20.0);
  for (float& v : x) v = float(v * g);
  return x;
}

// The detector as gain controller 2 runs it (48 kHz frames, full scale 1.0 taken to the 16-bit
// scale), with the given table.
std::vector<float> probabilities(const std::vector<float>& x, std::span<const std::int8_t> table) {
  agc2::VadWrapper vad(1500, simd::detect(), 48000, table);
  std::vector<float> p, frame(kFrame);
  for (std::size_t at = 0; at + kFrame <= x.size(); at += kFrame) {
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = x[at + i] * 32768.0f;
    p.push_back(vad.analyze(frame));
  }
  return p;
}

double share_above(const std::vector<float>& p, const std::vector<bool>& frames, float threshold) {
  std::size_t n = 0, above = 0;
  for (std::size_t f = 0; f < p.size(); ++f) {
    if (!frames.empty() && !frames[f]) continue;
    ++n;
    above += p[f] > threshold;
  }
  return n ? double(above) / double(n) : 0.0;
}

TEST(GainController2Speech, TheDetectorTellsATalkerFromNoise) {
  const auto speech = espeak_48k(kText);
  ASSERT_GT(speech.size(), std::size_t(6 * kRate)) << "espeak-ng and sox make the talker (tools/setup installs them)";
  const auto active = speech_frames(speech);
  // The talker at an ordinary level over a quiet room, at several levels of white noise.
  for (double snr : {45.0, 20.0, 10.0}) {
    SCOPED_TRACE(snr);
    const auto talker = scaled_to(speech, active, -35.0);
    const auto n = noise(Noise::White, talker.size(), -35.0 - snr, 3);
    std::vector<float> mix(talker.size());
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = talker[i] + n[i];
    const auto p = probabilities(mix, agc2::rnn_vad::trained_weights());
    EXPECT_GE(share_above(p, active, 0.9f), 0.8);
    // A table read from a file makes the same detector.
    if (snr == 20.0) {
      const auto built_in = agc2::rnn_vad::trained_weights();
      const std::vector<std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(built_in.data()),
                                           reinterpret_cast<const std::uint8_t*>(built_in.data()) + built_in.size());
      const auto loaded = agc2::rnn_vad::parse_weight_table(file);
      ASSERT_TRUE(loaded.error.empty()) << loaded.error;
      EXPECT_EQ(probabilities(mix, loaded.bytes), p);
    }
  }
  // Noise alone, quiet and loud, is not speech.
  struct Case {
    Noise kind;
    double level_dbfs;
  };
  for (const Case& c : {Case{Noise::White, -70.0}, Case{Noise::White, -30.0}, Case{Noise::Fan, -50.0},
                        Case{Noise::Rumble, -40.0}}) {
    SCOPED_TRACE(c.level_dbfs);
    const auto p = probabilities(noise(c.kind, std::size_t(10 * kRate), c.level_dbfs, 5), agc2::rnn_vad::trained_weights());
    EXPECT_LE(share_above(p, {}, 0.9f), 0.05) << int(c.kind);
  }
}

TEST(GainController2Speech, QuietTalkerIsRaisedTowardTheTargetAndNoiseAloneIsNot) {
  auto speech = espeak_48k(kText);
  ASSERT_GT(speech.size(), std::size_t(6 * kRate)) << "espeak-ng and sox make the talker (tools/setup installs them)";
  // Twice over, after a second of noise alone: about twenty seconds.
  std::vector<float> clean(std::size_t(kRate), 0.0f);
  for (int r = 0; r < 2; ++r) clean.insert(clean.end(), speech.begin(), speech.end());
  const auto active = speech_frames(clean);
  // The talker 25 dB below the target.
  const double gain = std::pow(10.0, (kTargetDbfs - 25.0 - level_dbfs(clean, active, 0, 1e9)) / 20.0);
  for (float& v : clean) v = float(v * gain);
  const double seconds = double(clean.size()) / kRate;

  struct Case {
    Noise kind;
    double level_dbfs;
    const char* name;
  };
  for (const Case& c : {Case{Noise::White, -80.0, "white noise"}, Case{Noise::Fan, -78.0, "a fan"}}) {
    SCOPED_TRACE(c.name);
    const auto n = noise(c.kind, clean.size(), c.level_dbfs, 7);
    std::vector<float> mix(clean.size());
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = clean[i] + n[i];

    const Outcome talker = run(mix);
    const double input = level_dbfs(mix, active, seconds - 5.0, seconds);
    const double last = level_dbfs(talker.out, active, seconds - 5.0, seconds);
    // The gain climbs from its initial 15 dB (at most 6 dB a second, only over speech), so the
    // talker ends well above where the initial gain put it, within the target's range.
    EXPECT_GE(talker.gain_db.back(), kInitialGainDb + 7.0f);
    EXPECT_GE(last, input + kInitialGainDb + 7.0);
    EXPECT_GE(last, kLowestTargetDbfs);
    EXPECT_LE(last, kHighestTargetDbfs + 1.0);

    const Outcome alone = run(n);
    float highest = 0.0f;
    for (float g : alone.gain_db) highest = std::max(highest, g);
    EXPECT_LE(highest, kInitialGainDb);
    EXPECT_LE(level_dbfs(alone.out, {}, seconds - 5.0, seconds), level_dbfs(alone.out, {}, 1.0, 3.0) + 0.5);
  }
}

}  // namespace
}  // namespace kalmet
