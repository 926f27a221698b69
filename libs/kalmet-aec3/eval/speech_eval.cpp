// Quality and cost of the echo canceller on speech: espeak-ng voices played through seeded rooms
// (echo delays of 40 to 300 ms, reverberation tails of 30 to 150 ms, echo return losses of 3 to
// 12 dB, one loudspeaker that clips), without background noise so that the echo return loss
// enhancement is what it says. Each scenario runs a far-end-only, a near-end-only and a
// double-talk stretch through the 16 kHz canceller alone (as `velquin-dev aec` drives it) and
// through the whole engine at 48 kHz (as a live session configures it, measured after
// down-sampling to 16 kHz, what the recogniser hears). Reported per scenario and path:
//   - far-end-only ERLE: microphone over output energy once the canceller had 4 s of far end;
//   - near-end-only loss: microphone over output energy while only the user talks;
//   - double-talk loss: -20 log10 of the least-squares gain of the output onto the user's clean
//     speech while both talk (echo left in the output is orthogonal to it and does not count);
//   - the engine's frame cost (mean, p99, max per 10 ms frame) and allocations after the first
//     second.
// Deterministic: the voices, sentences, rooms and seeds are fixed. Exits non-zero when a target
// of the engine path is missed (double-talk loss <= 3 dB, ERLE >= 35 dB, near-end loss <= 0.5 dB).
// Timing targets (mean < 0.2 ms, p99 < 0.5 ms) are reported, judged only with --cost (an
// optimised build on a quiet machine). --stages compares the engine's stages on double talk;
// --rules shows what each rule of the residual suppression costs the voice in double talk;
// --creep SECONDS follows an echo delay that jumps and then creeps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kalmet/audio_processing.h"
#include "kalmet/engine_run.h"
#include "kalmet_aec3/frame_driver.h"
#include "kalmet_common_audio/push_sinc_resampler.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Every allocation of the program is counted; the engine's frames must not add any.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr std::size_t kEspeakRate = 22050;

// espeak-ng's WAV output (22050 Hz, 16-bit mono) read from its standard output.
std::vector<float> speak(const std::string& voice, int speed, int pitch, const std::string& text) {
  const std::string cmd = "espeak-ng -v " + voice + " -s " + std::to_string(speed) + " -p " + std::to_string(pitch) +
                          " --stdout \"" + text + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string bytes;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) bytes.append(buf, got);
  pclose(p);
  // Find the data chunk; espeak-ng writes an unknown length when streaming, so take the rest.
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size() && std::memcmp(bytes.data() + pos, "data", 4) != 0) {
    std::uint32_t len = 0;
    std::memcpy(&len, bytes.data() + pos + 4, 4);
    pos += 8 + len;
  }
  std::vector<float> out;
  if (pos + 8 > bytes.size()) return out;
  for (std::size_t i = pos + 8; i + 1 < bytes.size(); i += 2) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + i, 2);
    out.push_back(static_cast<float>(s));
  }
  return out;
}

// 22050 Hz -> rate, in 20 ms chunks (441 samples in); the resampler's constant delay is removed.
std::vector<float> resample(const std::vector<float>& x, std::size_t rate) {
  const std::size_t in = 441, outn = rate / 50;
  kalmet::common_audio::PushSincResampler r(in, outn);
  std::vector<float> padded(x);
  padded.resize((x.size() / in + 2) * in, 0.0f);
  std::vector<float> y(padded.size() / in * outn);
  for (std::size_t c = 0; c * in < padded.size(); ++c) {
    r.resample(std::span<const float>(padded).subspan(c * in, in), std::span<float>(y).subspan(c * outn, outn));
  }
  // About 16 input samples of delay at the input rate.
  const std::size_t delay = 16 * rate / kEspeakRate;
  y.erase(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(std::min(delay, y.size())));
  y.resize(x.size() * rate / kEspeakRate);
  return y;
}

struct Voice {
  const char* name;
  int speed;
  int pitch;
};

const char* kSentences[] = {
    "The meeting moved to Thursday because the quarterly figures were not ready.",
    "Could you share the slides again, the second chart did not come through.",
    "We should ask the vendor for a firm delivery date before we sign anything.",
    "I think the budget for the pilot covers three months of testing.",
    "Please send the minutes to everyone who could not join today.",
    "The new build fixes the crash on start, but the export is still slow.",
    "Let us park that question and come back to it after lunch.",
    "Her team finished the migration a week ahead of the plan.",
};

// Sentences of one voice, back to back with pauses, at `rate`, filling `samples`.
std::vector<float> talker(const Voice& v, std::size_t first_sentence, std::size_t samples, std::size_t rate,
                          float rms_target) {
  std::vector<float> out;
  std::size_t k = first_sentence;
  while (out.size() < samples) {
    const auto s = resample(speak(v.name, v.speed, v.pitch, kSentences[k % std::size(kSentences)]), rate);
    if (s.empty()) {
      std::fprintf(stderr, "espeak-ng gave no audio (is it installed?)\n");
      std::exit(2);
    }
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), rate * 3 / 10, 0.0f);  // 300 ms between sentences
    ++k;
  }
  out.resize(samples);
  double e = 0.0;
  std::size_t active = 0;
  for (float x : out) {
    if (std::fabs(x) > 30.0f) ++active;
    e += double(x) * x;
  }
  const double rms = std::sqrt(e / double(std::max<std::size_t>(1, active)));
  for (float& x : out) x = static_cast<float>(x * rms_target / rms);
  return out;
}

struct Room {
  double delay_ms;
  double tail_ms;  // time for the reverberation to decay by 60 dB
  double erl_db;
  std::uint32_t seed;
  float clip = 0.0f;  // loudspeaker clipping level on the 16-bit scale (0: none)
};

// A direct path, a few early reflections and an exponentially decaying diffuse tail, scaled so
// the echo lies `erl_db` below the far end.
std::vector<float> room_response(const Room& room, std::size_t rate) {
  std::mt19937 rng(room.seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  const auto delay = static_cast<std::size_t>(room.delay_ms * double(rate) / 1000.0);
  const auto tail = static_cast<std::size_t>(room.tail_ms * double(rate) / 1000.0);
  std::vector<double> h(tail + 1, 0.0);
  h[0] = 1.0;
  for (int r = 0; r < 4; ++r) {
    const auto at = static_cast<std::size_t>(uni(rng) * 0.2 * double(tail));
    h[at] += (uni(rng) < 0.5 ? -1.0 : 1.0) * (0.3 + 0.4 * uni(rng));
  }
  for (std::size_t i = 1; i <= tail; ++i) {
    h[i] += 0.25 * noise(rng) * std::pow(10.0, -3.0 * double(i) / double(tail));
  }
  // A gentle low-pass: loudspeakers and microphones lose the very top.
  double lp = 0.0;
  for (double& v : h) v = lp = 0.6 * v + 0.4 * lp;
  double e = 0.0;
  for (double v : h) e += v * v;
  const double scale = std::pow(10.0, -room.erl_db / 20.0) / std::sqrt(e);
  std::vector<float> out(delay + h.size(), 0.0f);
  for (std::size_t i = 0; i < h.size(); ++i) out[delay + i] = static_cast<float>(h[i] * scale);
  return out;
}

std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::size_t first = 0;
  while (first < h.size() && h[first] == 0.0f) ++first;
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t k = first; k < h.size(); ++k) {
    const float g = h[k];
    for (std::size_t i = k; i < x.size(); ++i) y[i] += g * x[i - k];
  }
  return y;
}

// Timeline in seconds: far end alone, then the user alone, then both.
constexpr double kFarS = 12.0, kNearS = 5.0, kBothS = 9.0, kTotalS = kFarS + kNearS + kBothS;
constexpr double kConvergedS = 4.0;

struct Signals {
  std::vector<float> far, near, mic;  // at the scenario's rate
};

Signals make(const Room& room, std::size_t rate) {
  const auto n = static_cast<std::size_t>(kTotalS * double(rate));
  const Voice far_voice{"en-us", 165, 45}, near_voice{"en-gb+f3", 150, 60};
  Signals s;
  s.far = talker(far_voice, room.seed % 5, n, rate, 5000.0f);
  s.near = talker(near_voice, room.seed % 3 + 3, n, rate, 3500.0f);
  const auto far_end = static_cast<std::size_t>(kFarS * double(rate));
  const auto near_from = far_end;
  const auto both_from = static_cast<std::size_t>((kFarS + kNearS) * double(rate));
  for (std::size_t i = far_end; i < both_from; ++i) s.far[i] = 0.0f;
  for (std::size_t i = 0; i < near_from; ++i) s.near[i] = 0.0f;
  std::vector<float> played(s.far);
  if (room.clip > 0.0f) {
    for (float& v : played) v = std::clamp(v, -room.clip, room.clip);
  }
  const auto echo = convolve(played, room_response(room, rate));
  s.mic.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.mic[i] = std::clamp(echo[i] + s.near[i], -32768.0f, 32767.0f);
  return s;
}

// The same scenario down-sampled to 16 kHz.
Signals at_16k(const Signals& s) {
  using kalmet::engine_run::to_16k;
  return {to_16k(s.far), to_16k(s.near), to_16k(s.mic)};
}

// The user's voice alone: no far end, the microphone hears only the voice.
Signals voice_alone(const Signals& s) {
  return {std::vector<float>(s.far.size(), 0.0f), s.near, s.near};
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double e = 0.0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) e += double(x[i]) * x[i];
  return e;
}

double db(double a, double b) { return 10.0 * std::log10(std::max(a, 1e-9) / std::max(b, 1e-9)); }

// The lag (0..1024 samples) at which the output best matches the near end.
std::size_t best_lag(const std::vector<float>& near, const std::vector<float>& out, std::size_t from, std::size_t to) {
  std::size_t best = 0;
  double best_c = -1e300;
  for (std::size_t lag = 0; lag <= 1024; ++lag) {
    double c = 0.0;
    for (std::size_t i = from; i + lag < std::min(to, out.size()); ++i) c += double(near[i]) * out[i + lag];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

struct Figures {
  double erle_db = 0.0, near_loss_db = 0.0, dt_loss_db = 0.0, dt_loss_clean_db = 0.0;
};

// -20 log10 of the least-squares gain of out (shifted by the lag that matches best) onto ref
// over the double-talk stretch.
double ls_loss_db(const std::vector<float>& ref, const std::vector<float>& out) {
  constexpr double r = 16000.0;
  auto at = [](double sec) { return static_cast<std::size_t>(sec * r); };
  const std::size_t from = at(kFarS + kNearS + 0.5), to = at(kTotalS - 0.1);
  const std::size_t lag = best_lag(ref, out, from, to);
  double so = 0.0, ss = 0.0;
  for (std::size_t i = from; i < to && i + lag < out.size(); ++i) {
    so += double(ref[i]) * out[i + lag];
    ss += double(ref[i]) * ref[i];
  }
  return -20.0 * std::log10(std::max(so / ss, 1e-9));
}

// All figures at 16 kHz. `rendition` is the path's own output for the user's voice alone (render
// silent): what the path hands on of that voice when no echo is there. The double-talk loss is
// measured against it (what double talk takes away) and against the clean voice (which also
// counts the phase and level changes of the path's fixed filters).
Figures measure(const std::vector<float>& mic, const std::vector<float>& near, const std::vector<float>& rendition,
                const std::vector<float>& out) {
  constexpr double r = 16000.0;
  auto at = [](double sec) { return static_cast<std::size_t>(sec * r); };
  const std::size_t lag = best_lag(near, out, at(kFarS + 0.5), at(kFarS + kNearS));
  std::vector<float> o(out.begin() + static_cast<std::ptrdiff_t>(lag), out.end());
  o.resize(mic.size(), 0.0f);
  Figures f;
  f.erle_db = db(energy(mic, at(kConvergedS), at(kFarS)), energy(o, at(kConvergedS), at(kFarS)));
  f.near_loss_db = db(energy(mic, at(kFarS + 0.5), at(kFarS + kNearS)), energy(o, at(kFarS + 0.5), at(kFarS + kNearS)));
  f.dt_loss_db = ls_loss_db(rendition, out);
  f.dt_loss_clean_db = ls_loss_db(near, out);
  return f;
}

// The canceller alone at 16 kHz, as `velquin-dev aec` drives it.
std::vector<float> run_canceller16(const Signals& s,
                                   const kalmet::aec3::EchoCanceller3Config& config = {}) {
  kalmet::aec3::EchoCancellerFrameProcessor p(config, 16000);
  const std::size_t n = s.mic.size() / 160 * 160;
  std::vector<float> out(n, 0.0f);
  for (std::size_t f = 0; f < n; f += 160) {
    p.process(std::span<const float>(s.far).subspan(f, 160), std::span<const float>(s.mic).subspan(f, 160),
              std::span<float>(out).subspan(f, 160));
  }
  return out;
}

// The canceller at 16 kHz per band with `bands` bands, the upper ones silent: whether the band
// count alone changes what happens in the lowest band.
std::vector<float> run_canceller_bands(const Signals& s, std::size_t bands) {
  kalmet::aec3::EchoCancellerFrameProcessor p(kalmet::aec3::EchoCanceller3Config{}, 16000 * bands);
  const std::size_t n = s.mic.size() / 160 * 160;
  std::vector<float> out(n, 0.0f), zeros(160, 0.0f), sink(160);
  std::vector<std::span<const float>> r(bands, zeros), c(bands, zeros);
  std::vector<std::span<float>> o(bands, sink);
  for (std::size_t f = 0; f < n; f += 160) {
    r[0] = std::span<const float>(s.far).subspan(f, 160);
    c[0] = std::span<const float>(s.mic).subspan(f, 160);
    o[0] = std::span<float>(out).subspan(f, 160);
    p.process(r, c, o);
  }
  return out;
}

// The engine with both streams at `rate` (16000: no band split; 32000: two bands).
std::vector<float> run_engine_at(const std::vector<float>& far, const std::vector<float>& mic, std::uint32_t rate,
                                 bool high_pass = true) {
  auto config = kalmet::AudioProcessingConfig::live(false);
  config.echo_cancellation->requires_high_pass = high_pass;
  config.capture_format = config.render_format = {rate, 1};
  kalmet::AudioProcessing ap(config);
  const std::size_t frame = rate / 100, frames = mic.size() / frame;
  std::vector<float> x(frame), y(frame), o(frame), sink(frame), out(frames * frame);
  const std::span<const float> xs[1] = {x}, ys[1] = {y};
  const std::span<float> os[1] = {o}, ss[1] = {sink};
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < frame; ++i) {
      x[i] = far[f * frame + i] / 32768.0f;
      y[i] = mic[f * frame + i] / 32768.0f;
    }
    ap.process_reverse_stream(xs, config.render_format, config.render_format, ss);
    ap.process_stream(ys, config.capture_format, config.capture_format, os);
    for (std::size_t i = 0; i < frame; ++i) out[f * frame + i] = o[i] * 32768.0f;
  }
  return out;
}

// 16 kHz -> 32 kHz for the two-band engine run.
std::vector<float> up32(const std::vector<float>& x) {
  kalmet::common_audio::PushSincResampler r(160, 320);
  std::vector<float> y(x.size() / 160 * 320);
  for (std::size_t f = 0; f + 160 <= x.size(); f += 160) {
    r.resample(std::span<const float>(x).subspan(f, 160), std::span<float>(y).subspan(f * 2, 320));
  }
  return y;
}
std::vector<float> down16(const std::vector<float>& x) {
  kalmet::common_audio::PushSincResampler r(320, 160);
  std::vector<float> y(x.size() / 320 * 160);
  for (std::size_t f = 0; f + 320 <= x.size(); f += 320) {
    r.resample(std::span<const float>(x).subspan(f, 320), std::span<float>(y).subspan(f / 2, 160));
  }
  return y;
}

// What the canceller's own rules cost the user's voice in double talk: the 16 kHz canceller's
// double-talk loss (against its output for the voice alone) with one rule of the residual
// suppression relaxed at a time. Not a tuning proposal: the default record is what runs.
void compare_rules(const Room& room) {
  using kalmet::aec3::EchoCanceller3Config;
  const Signals s = at_16k(make(room, 48000));
  const Signals alone = voice_alone(s);
  const auto loss = [&](const EchoCanceller3Config& c) {
    return ls_loss_db(run_canceller16(alone, c), run_canceller16(s, c));
  };
  EchoCanceller3Config always_nearend;  // the near-end tuning in every block
  always_nearend.suppressor.normal_tuning = always_nearend.suppressor.nearend_tuning;
  EchoCanceller3Config erle_uncapped;  // the residual echo from the ERLE capped only at 100000
  erle_uncapped.erle.max_low = erle_uncapped.erle.max_high = 100000.0f;
  EchoCanceller3Config no_onset;  // the ERLE does not fall back after its onset hold
  no_onset.erle.onset_detection = false;
  EchoCanceller3Config no_reverb;  // no reverberation tail in the residual echo
  no_reverb.echo_path_strength.default_decay = 0.0f;
  no_reverb.echo_path_strength.nearend_decay = 0.0f;
  EchoCanceller3Config both = always_nearend;
  both.erle = erle_uncapped.erle;
  std::printf("delay %3.0f erl %2.0f: double-talk loss default %5.2f | near-end tuning always %5.2f | "
              "ERLE uncapped %5.2f | no ERLE onset fall-back %5.2f | no reverb tail %5.2f | "
              "near-end tuning and ERLE uncapped %5.2f dB\n",
              room.delay_ms, room.erl_db, loss(EchoCanceller3Config{}), loss(always_nearend),
              loss(erle_uncapped), loss(no_onset), loss(no_reverb), loss(both));
  std::fflush(stdout);
}

// Double-talk loss of the same 16 kHz scenario through each stage the engine adds.
void compare_stages(const Room& room) {
  const Signals s = at_16k(make(room, 48000));
  const auto dt = [&](const std::vector<float>& out) { return ls_loss_db(s.near, out); };
  const double one = dt(run_canceller16(s));
  {
    // How often the suppressor takes the user as dominant (its gentler near-end tuning) while
    // both talk, and while the user is alone.
    kalmet::aec3::EchoCancellerFrameProcessor p(kalmet::aec3::EchoCanceller3Config{}, 16000);
    std::vector<float> out(160);
    std::size_t both = 0, both_near = 0, alone = 0, alone_near = 0;
    for (std::size_t f = 0; f + 160 <= s.mic.size(); f += 160) {
      p.process(std::span<const float>(s.far).subspan(f, 160), std::span<const float>(s.mic).subspan(f, 160), out);
      const double t = double(f) / 16000.0;
      const bool near = p.canceller().dominant_nearend();
      if (t >= kFarS + kNearS + 0.5) {
        ++both;
        both_near += near;
      } else if (t >= kFarS + 0.5) {
        ++alone;
        alone_near += near;
      }
    }
    std::printf("  user taken as dominant: %.0f%% of the double-talk frames, %.0f%% of the user-alone frames\n",
                100.0 * double(both_near) / double(both), 100.0 * double(alone_near) / double(alone));
  }
  const double two = dt(run_canceller_bands(s, 2));
  const double three = dt(run_canceller_bands(s, 3));
  const double e16 = dt(run_engine_at(s.far, s.mic, 16000));
  const double e16_no_hpf = dt(run_engine_at(s.far, s.mic, 16000, false));
  const double e32 = dt(down16(run_engine_at(up32(s.far), up32(s.mic), 32000)));
  // Against the user's voice as the same path hands it on when nobody else talks.
  const std::vector<float> silence(s.far.size(), 0.0f);
  const auto ref16 = run_engine_at(silence, s.near, 16000);
  const double e16_ref = ls_loss_db(ref16, run_engine_at(s.far, s.mic, 16000));
  const double hpf_only = ls_loss_db(s.near, ref16);
  const auto ref32 = down16(run_engine_at(up32(silence), up32(s.near), 32000));
  const double e32_ref = ls_loss_db(ref32, down16(run_engine_at(up32(s.far), up32(s.mic), 32000)));
  std::printf("  against the path's own output for the voice alone: engine 16 kHz %5.2f, engine 32 kHz %5.2f dB; "
              "the 16 kHz path's own output against the clean voice %5.2f dB\n",
              e16_ref, e32_ref, hpf_only);
  std::printf("delay %3.0f: double-talk loss canceller 1 band %5.2f | 2 bands %5.2f | 3 bands %5.2f | engine 16 kHz "
              "%5.2f (without high-pass %5.2f) | engine 32 kHz %5.2f dB\n",
              room.delay_ms, one, two, three, e16, e16_no_hpf, e32);
}

// A far end alone whose echo delay jumps from 100 to 250 ms at 6 s and then creeps on by
// `creep_ms` over 2 s (a sound server settling its buffers), holding still from 8 s; through the
// 16 kHz canceller. Prints per 0.25 s after the jump the estimated delay and the ERLE, and the
// time from which every window with far-end sound stays above 20 dB.
void creep(double creep_ms) {
  constexpr std::size_t r = 16000;
  const std::size_t n = 14 * r;
  const Voice far_voice{"en-us", 165, 45};
  const auto x = talker(far_voice, 1, n, r, 5000.0f);
  Room room{0, 60, 6, 91};
  const auto y0 = convolve(x, room_response(room, r));
  std::vector<float> y(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / r;
    const double d_ms = t < 6.0 ? 100.0 : 250.0 + creep_ms * std::min(1.0, (t - 6.0) / 2.0);
    const double pos = double(i) - d_ms * r / 1000.0;
    if (pos < 0) continue;
    const auto k = static_cast<std::size_t>(pos);
    const double frac = pos - double(k);
    y[i] = static_cast<float>(y0[k] * (1.0 - frac) + (k + 1 < n ? y0[k + 1] : 0.0f) * frac);
  }
  kalmet::aec3::EchoCancellerFrameProcessor p(kalmet::aec3::EchoCanceller3Config{}, 16000);
  std::vector<float> out(n, 0.0f);
  std::vector<double> est(n / 160, -1.0), lag(n / 160, -1.0), peak(n / 160, 0.0);
  for (std::size_t f = 0; f + 160 <= n; f += 160) {
    p.process(std::span<const float>(x).subspan(f, 160), std::span<const float>(y).subspan(f, 160),
              std::span<float>(out).subspan(f, 160));
    const auto& stage = p.canceller().linear_stage();
    if (auto d = stage.delay_samples()) est[f / 160] = double(d->delay) / 16.0;
    if (const auto* c = stage.delay_controller()) {
      const auto& e = c->estimator();
      if (auto l = e.matched_filter().lag_estimate()) lag[f / 160] = double(l->lag) / 4.0;
      const auto h = e.aggregator().histogram();
      peak[f / 160] = *std::max_element(h.begin(), h.end());
    }
  }
  std::printf("creep %.0f ms over 2 s after a jump to 250 ms at 6 s:\n", creep_ms);
  double settled = 0.0;
  const std::size_t w = r / 4;
  for (std::size_t s0 = 6 * r; s0 + w <= n; s0 += w) {
    const double erle = db(energy(y, s0, s0 + w), energy(out, s0 + 128, s0 + 128 + w));
    // Echo in the window: at least a tenth of the far end's speaking level after the room's loss.
    const bool active = energy(y, s0, s0 + w) > 0.1 * 5000.0 * 5000.0 * 0.25 * double(w);
    std::printf("  %5.2f s: estimate %6.1f ms (lag %6.2f ms, histogram peak %3.0f), ERLE %6.1f dB%s\n", double(s0) / r,
                est[(s0 + w) / 160 - 1], lag[(s0 + w) / 160 - 1], peak[(s0 + w) / 160 - 1], erle,
                active ? "" : " (little echo)");
    if (active && erle < 20.0) settled = double(s0 + w) / r - 6.0;
  }
  for (double a = 0.0; a < 14.0; a += 1.0) {
    std::size_t got = 0, all = 0;
    for (std::size_t b = static_cast<std::size_t>(a * 100); b < static_cast<std::size_t>((a + 1.0) * 100); ++b) {
      ++all;
      got += lag[b] >= 0.0;
    }
    std::printf("  second %2.0f: a lag reported after %zu of %zu frames\n", a, got, all);
  }
  std::printf("  every active window above 20 dB from %.2f s after the jump\n", settled);
}

struct Cost {
  kalmet::engine_run::CostSummary summary;
  std::uint64_t allocations = 0;
};

// The whole engine at 48 kHz as a live session configures it; frames timed one by one.
std::vector<float> run_engine48(const Signals& s, Cost& cost) {
  using kalmet::engine_run::kFrame;
  auto config = kalmet::AudioProcessingConfig::live(false);
  kalmet::AudioProcessing ap(config);
  const std::size_t frames = s.mic.size() / kFrame;
  std::vector<float> x(kFrame), y(kFrame), o(kFrame), sink(kFrame), out(frames * kFrame);
  const std::span<const float> xs[1] = {x}, ys[1] = {y};
  const std::span<float> os[1] = {o}, ss[1] = {sink};
  std::vector<double> ms;
  ms.reserve(frames);
  std::uint64_t allocations = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      x[i] = s.far[f * kFrame + i] / 32768.0f;
      y[i] = s.mic[f * kFrame + i] / 32768.0f;
    }
    const std::uint64_t a0 = g_allocations.load(std::memory_order_relaxed);
    const auto t0 = std::chrono::steady_clock::now();
    ap.process_reverse_stream(xs, config.render_format, config.render_format, ss);
    ap.process_stream(ys, config.capture_format, config.capture_format, os);
    const auto t1 = std::chrono::steady_clock::now();
    if (f >= 100) allocations += g_allocations.load(std::memory_order_relaxed) - a0;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    for (std::size_t i = 0; i < kFrame; ++i) out[f * kFrame + i] = o[i] * 32768.0f;
  }
  cost.summary = kalmet::engine_run::summarize(ms);
  cost.allocations = allocations;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool judge_cost = false, stages = false, rules = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cost") == 0) judge_cost = true;
    if (std::strcmp(argv[i], "--stages") == 0) stages = true;
    if (std::strcmp(argv[i], "--rules") == 0) rules = true;
  }
  const Room rooms[] = {
      {40, 30, 12, 11},  {80, 60, 9, 23},    {120, 90, 6, 37},
      {200, 120, 3, 41}, {300, 150, 6, 53},  {100, 80, 6, 67, 12000.0f},
  };
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--creep") == 0) {
      creep(std::atof(argv[i + 1]));
      return 0;
    }
  }
  if (stages) {
    for (const Room& room : rooms) compare_stages(room);
    return 0;
  }
  if (rules) {
    for (const Room& room : rooms) compare_rules(room);
    return 0;
  }
  int failures = 0;
  std::vector<double> all_ms;
  double worst_p99 = 0.0, sum_mean = 0.0;
  std::uint64_t allocations = 0;
  std::printf("ERLE: far end only, dB; near: near-end-only loss, dB; dt: double-talk loss against the path's own\n"
              "output for the voice alone (against the clean voice in brackets), dB; frame: mean/p99/max per 10 ms\n");
  std::printf("%-27s | %-26s | %-26s | %s\n", "scenario", "16 kHz canceller ERLE near dt",
              "48 kHz engine ERLE near dt", "engine frame");
  for (const Room& room : rooms) {
    // One acoustic scenario for both paths: the 16 kHz signals are the 48 kHz ones down-sampled.
    using kalmet::engine_run::to_16k;
    const Signals s48 = make(room, 48000);
    const Signals s16 = at_16k(s48);
    const Figures f16 = measure(s16.mic, s16.near, run_canceller16(voice_alone(s16)), run_canceller16(s16));

    const Signals alone48 = voice_alone(s48);
    Cost cost, unused;
    const auto o48 = run_engine48(s48, cost);
    const auto rendition48 = run_engine48(alone48, unused);
    const Figures f48 = measure(to_16k(s48.mic), to_16k(s48.near), to_16k(rendition48), to_16k(o48));
    const bool ok = f48.dt_loss_db <= 3.0 && f48.erle_db >= 35.0 && f48.near_loss_db <= 0.5;
    if (!ok) ++failures;
    sum_mean += cost.summary.mean_ms;
    worst_p99 = std::max(worst_p99, cost.summary.p99_ms);
    allocations += cost.allocations;
    char name[64];
    std::snprintf(name, sizeof name, "delay %3.0f tail %3.0f erl %2.0f%s", room.delay_ms, room.tail_ms, room.erl_db,
                  room.clip > 0.0f ? " clip" : "");
    std::printf("%-27s | %5.1f %5.2f %5.2f (%5.2f) | %5.1f %5.2f %5.2f (%5.2f) | %.3f/%.3f/%.3f ms | %s\n", name,
                f16.erle_db, f16.near_loss_db, f16.dt_loss_db, f16.dt_loss_clean_db, f48.erle_db, f48.near_loss_db,
                f48.dt_loss_db, f48.dt_loss_clean_db, cost.summary.mean_ms, cost.summary.p99_ms, cost.summary.max_ms,
                ok ? "ok" : "MISS");
    std::fflush(stdout);
  }
  const double mean = sum_mean / double(std::size(rooms));
  const bool cost_ok = mean < 0.2 && worst_p99 < 0.5 && allocations == 0;
  std::printf("engine frame cost: mean %.3f ms, worst p99 %.3f ms, allocations after the first second %llu%s\n",
              mean, worst_p99, static_cast<unsigned long long>(allocations),
              judge_cost ? (cost_ok ? " | ok" : " | MISS") : "");
  if (judge_cost && !cost_ok) ++failures;
  if (allocations != 0) ++failures;
  std::printf("%s\n", failures == 0 ? "all targets met" : "targets missed");
  return failures == 0 ? 0 : 1;
}
