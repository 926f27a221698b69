// The body of the "audio" thread: drains both capture streams, resamples to 48 kHz, pairs
// frames on the frame clock, runs the frame processor, gates the microphone and hands one
// 16 kHz frame per side and 10 ms to the recogniser workers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app_core/live.h"
#include "audio_capture/stream.h"
#include "audio_processing/frame_processor.h"

namespace app_core::live {

// Feeds the microphone side with silence when the microphone is not used: one 480-sample
// block at 48 kHz per 10 ms of wall-clock time, at most one per call.
class SilentMicStream final : public audio_capture::CaptureStream {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` tells the time (the steady clock unless a test drives it).
  explicit SilentMicStream(Clock clock = [] { return std::chrono::steady_clock::now(); });
  std::optional<audio_capture::CaptureBlock> try_next_block() override;
  audio_capture::StreamFormat format() const override { return {48000, 1}; }
  std::uint64_t dropped_count() const override { return 0; }
  std::uint64_t error_count() const override { return 0; }
  std::uint64_t glitch_count() const override { return 0; }

 private:
  Clock clock_;
  double owed_ = 0.0;
  std::chrono::steady_clock::time_point last_;
};

std::vector<float> downmix_to_mono(const std::vector<float>& samples, std::uint16_t channels);

// Hands one 16 kHz frame to the side's recogniser worker; `at` is its first sample's place on
// the session's timeline (16 kHz samples since the pipeline started).
void feed_streamer(LiveShared& shared, Source side, std::vector<float> frame,
                   std::optional<std::uint64_t> at = std::nullopt);

// Builds the frame engine for the frame processor; the default gives none (pass-through).
using EngineFactory = std::unique_ptr<audio_processing::FrameEngine> (*)(bool noise_suppression);
void set_engine_factory(EngineFactory factory);

// The thread body. Never throws for set-up failures (they go to `startup` or to an event).
void audio_worker_loop(SharedLive shared, LiveConfig config, audio_capture::SharedCaptureBackend backend,
                       std::shared_ptr<std::atomic<bool>> retire, StartupSender startup);

}  // namespace app_core::live
