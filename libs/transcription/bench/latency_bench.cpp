// Transcription timings:
// - EndOfUtteranceToLine: from the frame that completes the end-of-speech silence to the final
//   line on the line channel, with a loopback whisper.cpp server that answers at once (the
//   silence rule itself is not included). Target: well under 300 ms.
// - StreamerFrames: CPU cost of the streamer per second of audio with a no-op recogniser.
// - WavAndMultipart: encoding and form building for a 20 s utterance (the longest one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "../tests/loopback_http.h"
#include "transcription/streamer.h"
#include "transcription/whisper_client.h"

using namespace transcription;
using namespace transcription::streamer;

namespace {

std::vector<float> frame(double rms) {
  std::vector<float> f(kFrameSamples);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i % 2 ? rms : -rms);
  return f;
}

void EndOfUtteranceToLine(benchmark::State& state) {
  testing_http::LoopbackHttpServer server(
      [](const testing_http::Request&) { return testing_http::Response{200, R"({"text":"That is all."})"}; });
  StreamerConfig cfg;
  cfg.interim_interval_ms = 0;
  const int silence_frames = static_cast<int>(cfg.end_silence_ms / 10);
  for (auto _ : state) {
    auto input = std::make_shared<FrameChannel>();
    auto lines = std::make_shared<SegmentChannel>();
    StreamerContext ctx;
    ctx.config = cfg;
    ctx.status = std::make_shared<WorkerStatus>();
    ctx.line_tx = lines;
    std::thread worker(utterance_streamer_loop, ctx, std::make_unique<WhisperServerClient>(server.url()), input);
    uint64_t sent = 0;
    auto feed = [&](double rms, int frames) {
      for (int i = 0; i < frames; ++i, ++sent) input->send(frame(rms));
    };
    feed(0.0, 30);
    feed(0.1, 150);
    feed(0.0, silence_frames - 1);
    while (ctx.status->frames_taken.load() < sent) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto start = std::chrono::steady_clock::now();
    feed(0.0, 1);
    auto line = lines->recv_for(std::chrono::seconds(10));
    const auto end = std::chrono::steady_clock::now();
    input->close();
    worker.join();
    if (!line || line->kind != SegmentKind::Final) {
      state.SkipWithError("no final line");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(EndOfUtteranceToLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

class NoOpTranscriber : public Transcriber {
 public:
  vq::Result<std::string, std::string> transcribe(std::span<const float>) override { return std::string("Okay."); }
};

void StreamerFrames(benchmark::State& state) {
  // One minute of audio alternating 3 s of speech and 2 s of silence, fed frame by frame.
  std::vector<std::vector<float>> minute;
  for (int s = 0; s < 12; ++s) {
    for (int i = 0; i < 300; ++i) minute.push_back(frame(0.1));
    for (int i = 0; i < 200; ++i) minute.push_back(frame(0.0005));
  }
  NoOpTranscriber stt;
  StreamerConfig cfg;
  for (auto _ : state) {
    UtteranceStreamer streamer(Source::Mic, cfg, stt);
    for (const auto& f : minute) benchmark::DoNotOptimize(streamer.push_block(f));
  }
  // Time per iteration / 60 s = the fraction of one core the streamer needs in real time.
  state.counters["audio_seconds"] = 60;
}
BENCHMARK(StreamerFrames)->Unit(benchmark::kMillisecond);

void WavAndMultipart(benchmark::State& state) {
  std::vector<float> samples(320'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i % 100) / 100.0 - 0.5);
  for (auto _ : state) {
    auto body = build_multipart_body({{"response_format", "json"}, {"temperature", "0.0"}, {"language", "en"}},
                                     encode_wav_pcm16(samples), kWhisperBoundary);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(WavAndMultipart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
