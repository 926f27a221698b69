// Runs one 10 ms frame pair through the audio processing engine: the system frame as the
// render (echo) reference, the microphone frame as the capture signal to clean. The live
// pipeline slots in make_engine (kalmet_engine.h); a processor built without an engine passes
// the capture frame through unchanged.
#pragma once

#include <memory>
#include <span>

#include "audio_processing/audio_error.h"
#include "audio_processing/resample.h"
#include "platform/result.h"

namespace audio_processing {

// What the engine must offer the frame processor: the render path first, then the capture
// path, each on one 480-sample mono frame at 48 kHz. A rejected stream format is an error text.
class FrameEngine {
 public:
  virtual ~FrameEngine() = default;
  virtual vq::Result<void, std::string> process_render(std::span<const float> render, std::span<float> scratch) = 0;
  virtual vq::Result<void, std::string> process_capture(std::span<const float> capture, std::span<float> out) = 0;
};

class FrameProcessor {
 public:
  explicit FrameProcessor(bool noise_suppression, std::unique_ptr<FrameEngine> engine = nullptr);
  // Precondition: all three buffers hold exactly FRAME samples (else std::logic_error).
  vq::Result<void, AudioError> process_frame(std::span<const float> render, std::span<const float> capture,
                                             std::span<float> out);
  bool noise_suppression() const { return noise_suppression_; }
  bool has_engine() const { return engine_ != nullptr; }

 private:
  bool noise_suppression_;
  std::unique_ptr<FrameEngine> engine_;
  std::vector<float> render_scratch_;
};

}  // namespace audio_processing
