// Push adapter over SincResampler: every call hands in exactly source_frames samples and gets
// destination_frames samples back. The first call primes the filter with zeros, so the output
// lags the input by a constant delay; history carries across calls.
#pragma once

#include <cstddef>
#include <span>

#include "kalmet_common_audio/sinc_resampler.h"

namespace kalmet::common_audio {

class PushSincResampler {
 public:
  // Throws "assertion failed: source_frames > 0" / "assertion failed: destination_frames > 0"
  // and the SincResampler errors (source_frames must exceed 48).
  PushSincResampler(std::size_t source_frames, std::size_t destination_frames);
  PushSincResampler(std::size_t source_frames, std::size_t destination_frames,
                    simd::SimdBackend backend);

  // source: exactly source_frames samples; destination: at least destination_frames
  // ("assertion failed: destination.len() >= self.destination_frames"). Returns
  // destination_frames. Values pass on whatever scale they have.
  std::size_t resample(std::span<const float> source, std::span<float> destination);

  std::size_t source_frames() const { return source_frames_; }
  std::size_t destination_frames() const { return destination_frames_; }

 private:
  SincResampler resampler_;
  std::size_t source_frames_;
  std::size_t destination_frames_;
  bool first_pass_ = true;
};

}  // namespace kalmet::common_audio
