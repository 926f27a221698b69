/*
 * Runs a block of samples through a chain of second-order sections, one whole section after
 * another. The first section moves the signal from input to output, and the rest rework the output
 * where it lies. Each section keeps its last two inputs and outputs between calls, so consecutive
 * blocks must arrive in order to filter as one continuous signal.
 */
#include "kalmet_common_audio/cascaded_biquad_filter.h"

#include <algorithm>
#include <string>

#include "kalmet_common_audio/checks.h"

namespace kalmet::common_audio {

// Built twice: with hardware FMA and for the baseline (where fmaf is the C library's, with the
// same single rounding), chosen once by the loader.
__attribute__((target_clones("fma", "default"))) void BiquadStage::process(const float* in,
                                                                          float* out,
                                                                          std::size_t count) {
  // The history is worked on in locals and written back once after the loop; a count of 0 leaves
  // it as it was.
  float sx1 = x1, sx2 = x2, sy1 = y1, sy2 = y2;
  const float neg_a1 = -a1, neg_a2 = -a2, c0 = b0, c1 = b1, c2 = b2;
  for (std::size_t i = 0; i < count; ++i) {
    // The input is read before out[i] is written, which is what lets in and out be the same
    // buffer.
    const float x = in[i];
    float p = sy2 * neg_a2;
    p = __builtin_fmaf(neg_a1, sy1, p);
    p = __builtin_fmaf(c2, sx2, p);
    p = __builtin_fmaf(c1, sx1, p);
    const float y = __builtin_fmaf(c0, x, p);
    // Shift the older value first, or both slots would end up holding the newest sample.
    sx2 = sx1;
    sx1 = x;
    sy2 = sy1;
    sy1 = y;
    out[i] = y;
  }
  x1 = sx1;
  x2 = sx2;
  y1 = sy1;
  y2 = sy2;
}

// Sections start with zero history, so the very first output of a section is b0 times its input.
CascadedBiquadFilter::CascadedBiquadFilter(std::span<const BiquadCoefficients> coefficients) {
  stages_.reserve(coefficients.size());
  for (const BiquadCoefficients& c : coefficients) {
    BiquadStage s;
    s.a1 = c.a1;
    s.a2 = c.a2;
    s.b0 = c.b0;
    s.b1 = c.b1;
    s.b2 = c.b2;
    stages_.push_back(s);
  }
}

void CascadedBiquadFilter::process(std::span<const float> input, std::span<float> output) {
  if (stages_.empty()) {
    if (input.size() != output.size()) {
      fail("source slice length (" + std::to_string(input.size()) +
           ") does not match destination slice length (" + std::to_string(output.size()) + ")");
    }
    std::copy(input.begin(), input.end(), output.begin());
    return;
  }
  // The shorter length keeps the first section within both buffers.
  stages_[0].process(input.data(), output.data(), std::min(input.size(), output.size()));
  if (stages_.size() == 1 || output.empty()) return;
  for (std::size_t s = 1; s < stages_.size(); ++s) {
    stages_[s].process(output.data(), output.data(), output.size());
  }
}

void CascadedBiquadFilter::process_in_place(std::span<float> data) {
  for (BiquadStage& s : stages_) s.process(data.data(), data.data(), data.size());
}

}  // namespace kalmet::common_audio
