// A chain of second-order IIR sections in direct form I, history kept from block to block.
// Per sample: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, evaluated as
//   p = y2 * (-a2); p = fma(-a1, y1, p); p = fma(b2, x2, p); p = fma(b1, x1, p); y = fma(b0, x, p)
// with single-rounding fused multiply-adds. The owner supplies the coefficients.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kalmet::common_audio {

// One coefficient set, in the stored order a1, a2, b0, b1, b2 (a0 = 1).
struct BiquadCoefficients {
  float a1, a2, b0, b1, b2;
};

struct BiquadStage {
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  float a1 = 0, a2 = 0, b0 = 0, b1 = 0, b2 = 0;

  // Filters `count` samples from in to out (which may alias) and stores the history back.
  void process(const float* in, float* out, std::size_t count);
};

class CascadedBiquadFilter {
 public:
  CascadedBiquadFilter() = default;
  explicit CascadedBiquadFilter(std::span<const BiquadCoefficients> coefficients);

  // Stage 1 reads input and writes output for the shorter of the two lengths; later stages filter
  // the output in place. Without stages the input is copied, and the lengths must then agree.
  void process(std::span<const float> input, std::span<float> output);
  // All stages in place over one buffer.
  void process_in_place(std::span<float> data);

  std::span<BiquadStage> stages() { return stages_; }
  std::span<const BiquadStage> stages() const { return stages_; }

 private:
  std::vector<BiquadStage> stages_;
};

}  // namespace kalmet::common_audio
