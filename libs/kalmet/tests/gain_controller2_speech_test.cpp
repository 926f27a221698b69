// Gain controller 2's voice activity detector and adaptive digital gain on real speech
// (espeak-ng): the detector tells a talker from noise, tones, beeps and chords, a quiet talker
// over low noise is raised toward the target level, and the same noise alone is not raised;
// in the engine, tones and chords raise neither the input volume nor the gain.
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
#include "kalmet/audio_processing.h"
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

// Steady or pitched sounds that are not speech (full scale 1.0), at `level_dbfs` over the
// sounding part.
enum class Tonal { Tone, DialTone, RingTone, KeypadDigits, Beeps, Chords };

std::vector<float> tonal(Tonal kind, double hz, std::size_t n, double level_dbfs) {
  std::vector<double> x(n, 0.0);
  const double a = std::pow(10.0, level_dbfs / 20.0) * std::sqrt(2.0);
  const auto sine = [](double f, std::size_t i) { return std::sin(2 * M_PI * f * double(i) / kRate); };
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    switch (kind) {
      case Tonal::Tone:
        x[i] = a * sine(hz, i);
        break;
      case Tonal::DialTone:
        x[i] = a * 0.5 * (sine(350.0, i) + sine(440.0, i));
        break;
      case Tonal::RingTone:  // 2 s on, 4 s off
        x[i] = std::fmod(t, 6.0) < 2.0 ? a * 0.5 * (sine(440.0, i) + sine(480.0, i)) : 0.0;
        break;
      case Tonal::KeypadDigits: {  // a digit every 0.3 s, 0.12 s long
        static constexpr double kLow[] = {697, 770, 852, 941}, kHigh[] = {1209, 1336, 1477};
        const auto digit = std::size_t(t / 0.3);
        x[i] = std::fmod(t, 0.3) < 0.12 ? a * 0.5 * (sine(kLow[digit % 4], i) + sine(kHigh[digit % 3], i)) : 0.0;
        break;
      }
      case Tonal::Beeps:  // two 0.15 s notes, a fifth apart, every 1.5 s
        x[i] = std::fmod(t, 1.5) < 0.15 ? a * sine(hz, i) : std::fmod(t, 1.5) < 0.3 ? a * sine(hz * 1.5, i) : 0.0;
        break;
      case Tonal::Chords: {  // an organ: held triads with three harmonics each, a new one every 2 s
        static constexpr int kRoots[] = {48, 53, 55, 50, 57};
        const int root = kRoots[std::size_t(t / 2.0) % 5];
        double v = 0.0;
        for (int note : {root, root + 4, root + 7}) {
          const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
          v += sine(f, i) + 0.5 * sine(2 * f, i) + 0.25 * sine(3 * f, i);
        }
        x[i] = a * v / 2.0;
        break;
      }
    }
  }
  return std::vector<float>(x.begin(), x.end());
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

TEST(GainController2Speech, TheDetectorDoesNotTakeTonesBeepsOrChordsForSpeech) {
  struct Case {
    Tonal kind;
    double hz;
    double level_dbfs;
  };
  std::vector<Case> cases;
  for (double hz : {100.0, 300.0, 382.0, 1000.0, 2000.0, 3000.0, 4000.0})
    for (double level : {-20.0, -40.0, -60.0}) cases.push_back({Tonal::Tone, hz, level});
  for (Tonal kind : {Tonal::DialTone, Tonal::RingTone, Tonal::KeypadDigits, Tonal::Chords})
    for (double level : {-30.0, -45.0}) cases.push_back({kind, 0.0, level});
  for (double hz : {800.0, 2500.0}) cases.push_back({Tonal::Beeps, hz, -35.0});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << ", " << c.hz << " Hz, " << c.level_dbfs << " dBFS");
    const auto x = tonal(c.kind, c.hz, std::size_t(6 * kRate), c.level_dbfs);
    EXPECT_LE(share_above(probabilities(x, agc2::rnn_vad::trained_weights()), {}, 0.9f), 0.05);
  }
}

struct EngineOutcome {
  std::int32_t volume = 0;  // the last recommended input volume
  float gain_db = 0.0f;     // the adaptive gain at the end
  float highest_gain_db = 0.0f;
};

// The engine with gain controller 2's adaptive gain and input volume control (an emulated
// microphone volume starting at 128) behind its 60 Hz high-pass, over `x` with silence played
// out. (The echo canceller, which has nothing to cancel here, is left out.)
EngineOutcome run_engine(const std::vector<float>& x) {
  auto c = AudioProcessingConfig::live();
  c.echo_cancellation.reset();
  c.high_pass = AudioProcessingConfig::HighPass{};
  c.gain_controller = AudioProcessingConfig::GainController{};
  c.gain_controller->adaptive = AudioProcessingConfig::GainController::Adaptive{};
  c.gain_controller->input_volume_control = true;
  c.level_adjustment = AudioProcessingConfig::LevelAdjustment{};
  c.level_adjustment->volume_emulation = AudioProcessingConfig::LevelAdjustment::VolumeEmulation{128};
  AudioProcessing ap(c);
  std::vector<float> out(kFrame), render(kFrame, 0.0f), sink(kFrame);
  const std::span<const float> rsrc[1] = {render};
  const std::span<float> dst[1] = {out}, rdst[1] = {sink};
  EngineOutcome o;
  for (std::size_t at = 0; at + kFrame <= x.size(); at += kFrame) {
    const std::span<const float> src[1] = {std::span<const float>(x).subspan(at, kFrame)};
    ap.process_reverse_stream(rsrc, c.render_format, c.render_format, rdst);
    ap.process_stream(src, c.capture_format, c.capture_format, dst);
    o.gain_db = *ap.gain_controller2()->adaptive_gain_db();
    o.highest_gain_db = std::max(o.highest_gain_db, o.gain_db);
  }
  o.volume = ap.recommended_volume().value_or(-1);
  return o;
}

TEST(GainController2Speech, InTheEngineTonesAndChordsRaiseNeitherTheVolumeNorTheGain) {
  const std::size_t n = std::size_t(30 * kRate);
  const auto floor = noise(Noise::White, n, -70.0, 11);
  const auto over_floor = [&](std::vector<float> x) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += floor[i];
    return x;
  };
  const EngineOutcome quiet = run_engine(floor);
  struct Case {
    const char* name;
    std::vector<float> x;
  };
  const Case cases[] = {
      {"a 1 kHz tone", over_floor(tonal(Tonal::Tone, 1000.0, n, -30.0))},
      {"a 382 Hz tone", over_floor(tonal(Tonal::Tone, 48000.0 * 0.05 / (2 * M_PI), n, -29.0))},
      {"a ring tone", over_floor(tonal(Tonal::RingTone, 0.0, n, -35.0))},
      {"organ chords", over_floor(tonal(Tonal::Chords, 0.0, n, -45.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineOutcome o = run_engine(c.x);
    // Loud steady sounds may pull the gain down (the output noise limit), never up.
    EXPECT_EQ(o.volume, quiet.volume);
    EXPECT_LE(o.gain_db, quiet.gain_db + 1.0f);
    EXPECT_LE(o.highest_gain_db, quiet.highest_gain_db + 1.0f);
  }

  // A quiet talker over the same floor: the gain climbs toward the target.
  const auto speech = espeak_48k(kText);
  ASSERT_GT(speech.size(), std::size_t(6 * kRate)) << "espeak-ng and sox make the talker (tools/setup installs them)";
  std::vector<float> clean(std::size_t(kRate), 0.0f);
  for (int r = 0; r < 2; ++r) clean.insert(clean.end(), speech.begin(), speech.end());
  clean = scaled_to(clean, speech_frames(clean), kTargetDbfs - 25.0);
  clean.resize(n, 0.0f);
  const EngineOutcome talker = run_engine(over_floor(clean));
  EXPECT_GE(talker.gain_db, quiet.gain_db + 7.0f);
}

}  // namespace
}  // namespace kalmet
