// CPU cost of the frame path per second of audio: both sides captured in 10 ms blocks, framed
// on the frame clock, converted to 48 kHz (when the device runs at another rate), passed
// through the frame processor and the microphone gate, converted to 16 kHz and cut into
// utterances by the two streamers (with a transcriber that answers at once).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "app_core/clock.h"
#include "audio_processing/frame_processor.h"
#include "audio_processing/resample.h"
#include "transcription/streamer.h"

namespace {

struct NoOpTranscriber : transcription::Transcriber {
  vq::Result<std::string, std::string> transcribe(std::span<const float>) override { return std::string("hello there."); }
};

// One second of a talker: 600 ms of a 300 Hz tone with vibrato, 400 ms of faint noise.
std::vector<float> talker(std::uint32_t rate, double phase) {
  std::vector<float> v(rate);
  std::uint32_t seed = 12345;
  for (std::uint32_t i = 0; i < rate; ++i) {
    double t = static_cast<double>(i) / rate;
    seed = seed * 1664525u + 1013904223u;
    double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.002;
    double voice = t < 0.6 ? 0.2 * std::sin(2 * std::numbers::pi * (300 + 20 * std::sin(6 * t)) * t + phase) : 0.0;
    v[i] = static_cast<float>(voice + noise);
  }
  return v;
}

void BM_FramePath(benchmark::State& state) {
  namespace ap = audio_processing;
  using namespace app_core::live;
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto sys_audio = talker(rate, 0.0), mic_audio = talker(rate, 1.0);
  const std::size_t block = rate / 100;

  auto sys_in = ap::resample_to_48k(rate).value();
  auto mic_in = ap::resample_to_48k(rate).value();
  auto sys16 = ap::resample_to_16k().value();
  auto mic16 = ap::resample_to_16k().value();
  ap::FrameProcessor processor(false);
  FrameAligner aligner(0.0);
  MicGate gate;
  NoOpTranscriber t1, t2;
  transcription::streamer::StreamerConfig cfg;
  transcription::streamer::UtteranceStreamer sys_streamer(transcription::Source::System, cfg, t1);
  transcription::streamer::UtteranceStreamer mic_streamer(transcription::Source::Mic, cfg, t2);
  std::vector<float> cleaned(480);
  double clock_s = 0.0;
  std::uint64_t segments = 0;
  double audio_seconds = 0.0;

  for (auto _ : state) {
    for (std::size_t b = 0; b + block <= sys_audio.size(); b += block) {
      std::span<const float> s(sys_audio.data() + b, block), m(mic_audio.data() + b, block);
      clock_s += 0.01;
      aligner.push(Side::System, sys_in.push(s).value(), clock_s);
      aligner.push(Side::Mic, mic_in.push(m).value(), clock_s);
      for (auto& [S, M] : aligner.due_pairs(clock_s)) {
        (void)processor.process_frame(S, M, cleaned);
        bool open = gate.step(S, M, cleaned);
        auto s16 = sys16.convert(S).value();
        auto m16 = mic16.convert(open ? cleaned : M).value();
        segments += sys_streamer.push_block(s16).segments.size();
        segments += mic_streamer.push_block(m16).segments.size();
      }
    }
    audio_seconds += 1.0;
  }
  benchmark::DoNotOptimize(segments);
  state.counters["audio_s"] = benchmark::Counter(audio_seconds);
  // CPU seconds per second of audio (0.01 = 1% of one core; target: under that).
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_FramePath)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
