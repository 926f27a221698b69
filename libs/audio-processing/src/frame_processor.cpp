/*
 * Guards the frame sizes, passes each pair to the engine with render before capture, and wraps the
 * engine's plain error text as an AudioError of kind Engine.
 */
#include "audio_processing/frame_processor.h"

#include <algorithm>
#include <stdexcept>

namespace audio_processing {

// The scratch buffer is sized once here, so process_frame need not allocate it for each frame.
FrameProcessor::FrameProcessor(bool noise_suppression, std::unique_ptr<FrameEngine> engine)
    : noise_suppression_(noise_suppression), engine_(std::move(engine)), render_scratch_(FRAME, 0.0f) {}

vq::Result<void, AudioError> FrameProcessor::process_frame(std::span<const float> render, std::span<const float> capture,
                                                           std::span<float> out) {
  if (!(render.size() == FRAME && capture.size() == FRAME && out.size() == FRAME)) {
    throw std::logic_error("assertion failed: render.len() == FRAME && capture.len() == FRAME && out.len() == FRAME");
  }
  // No engine is a valid setup, not an error: the capture samples are copied bit for bit.
  if (!engine_) {
    std::copy(capture.begin(), capture.end(), out.begin());
    return {};
  }
  // The reference goes in before the capture frame of the same 10 ms.
  if (auto r = engine_->process_render(render, render_scratch_); !r) return vq::fail(AudioError::engine(r.error()));
  if (auto r = engine_->process_capture(capture, out); !r) return vq::fail(AudioError::engine(r.error()));
  return {};
}

}  // namespace audio_processing
