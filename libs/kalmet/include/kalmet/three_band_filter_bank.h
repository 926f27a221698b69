// Three-band polyphase filter bank: 480 samples at 48 kHz <-> three bands of 160 samples
// (0-8, 8-16, 16-24 kHz). Ten non-zero polyphase sub-filters of 4 taps with a 15-sample memory
// each, for analysis and for synthesis; analysis applies no factor and synthesis multiplies by 3.
#pragma once

#include <array>
#include <span>

namespace kalmet {

class ThreeBandFilterBank {
 public:
  static constexpr std::size_t kFullBandSize = 480;
  static constexpr std::size_t kSplitBandSize = 160;
  static constexpr std::size_t kNumBands = 3;
  static constexpr std::size_t kSubFilters = 10;
  static constexpr std::size_t kMemorySize = 15;

  // in: 480 samples; out: band 0, band 1, band 2 of 160 each.
  void analysis(std::span<const float, kFullBandSize> in, std::span<float, kFullBandSize> out);
  // in: the three bands of 160; out: 480 samples (not clamped).
  void synthesis(std::span<const float, kFullBandSize> in, std::span<float, kFullBandSize> out);

  bool state_is_zero() const;

 private:
  using Memory = std::array<std::array<float, kMemorySize>, kSubFilters>;
  Memory analysis_memory_{};
  Memory synthesis_memory_{};
};

}  // namespace kalmet
