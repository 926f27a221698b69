/*
 * Adapts a resampler that pulls its input to callers that push fixed-size blocks. Each call wraps
 * the caller's block in a short-lived callback, from which the inner resampler fetches samples
 * when it needs them. The first call makes an extra pass fed with zeros, so that the filter has
 * history before real samples arrive.
 */
#include "kalmet_common_audio/push_sinc_resampler.h"

#include <algorithm>
#include <limits>
#include <string>

#include "kalmet_common_audio/checks.h"

namespace kalmet::common_audio {

namespace {

// Called from the constructor's initializer list, so a zero size is reported before the ratio is
// formed.
std::size_t checked_source(std::size_t source_frames, std::size_t destination_frames) {
  if (source_frames == 0) fail("assertion failed: source_frames > 0");
  if (destination_frames == 0) fail("assertion failed: destination_frames > 0");
  return source_frames;
}

// Feeds zeros for the priming request, then the caller's source block.
class PushSincCallback final : public SincResamplerCallback {
 public:
  PushSincCallback(std::span<const float> source, bool first_pass)
      : source_(source), first_pass_(first_pass) {}

  void run(std::size_t frames, std::span<float> destination) override {
    // Only the first request of a priming call gets zeros; clearing the flag makes the next
    // request receive the source.
    if (first_pass_) {
      std::fill_n(destination.begin(), frames, 0.0f);
      first_pass_ = false;
      return;
    }
    // The source can be delivered only whole, so a request of any other length throws rather than
    // reading past it or dropping samples.
    if (frames != source_.size()) {
      fail_equal(frames, source_.size(),
                 "callback requested " + std::to_string(frames) + " frames but source has " +
                     std::to_string(source_.size()));
    }
    std::copy(source_.begin(), source_.end(), destination.begin());
  }

 private:
  std::span<const float> source_;
  bool first_pass_;
};

}  // namespace

PushSincResampler::PushSincResampler(std::size_t source_frames, std::size_t destination_frames)
    : PushSincResampler(source_frames, destination_frames, simd::detect()) {}

// The ratio is input over output, so 480 to 320 frames gives 1.5. Passing source_frames as the
// request size makes each pull match one pushed block.
PushSincResampler::PushSincResampler(std::size_t source_frames, std::size_t destination_frames,
                                     simd::SimdBackend backend)
    : resampler_(static_cast<double>(checked_source(source_frames, destination_frames)) /
                     static_cast<double>(destination_frames),
                 source_frames, backend),
      source_frames_(source_frames),
      destination_frames_(destination_frames) {}

std::size_t PushSincResampler::resample(std::span<const float> source,
                                        std::span<float> destination) {
  if (source.size() != source_frames_) fail_equal(source.size(), source_frames_);
  if (destination.size() < destination_frames_) {
    fail("assertion failed: destination.len() >= self.destination_frames");
  }
  // The callback only views the caller's source, which is enough because it does not outlive this
  // call.
  PushSincCallback callback(source, first_pass_);
  if (first_pass_) {
    // Consume the zero priming; its output is overwritten by the real pass below.
    const double chunk =
        static_cast<double>(resampler_.block_size()) / resampler_.io_sample_rate_ratio();
    // One block of input yields block_size divided by the ratio in outputs, rounded down. The
    // negated test also sends NaN to 0, and the upper bound is 2^64, since converting a value
    // outside the range of size_t is undefined.
    const std::size_t chunk_size =
        !(chunk > 0.0) ? 0
        : chunk >= 1.8446744073709552e19 ? std::numeric_limits<std::size_t>::max()
                                           : static_cast<std::size_t>(chunk);
    resampler_.resample(chunk_size, destination, callback);
  }
  // Uses the same callback as the priming pass, whose flag is cleared by then, so this pass draws
  // on the real samples.
  resampler_.resample(destination_frames_, destination, callback);
  // Cleared only after both passes return, so a first call that throws leaves priming to be done
  // again.
  first_pass_ = false;
  return destination_frames_;
}

}  // namespace kalmet::common_audio
