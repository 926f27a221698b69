// Channel mixing and decimation of band 0 for the delay estimator.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kalmet_aec3/common.h"
#include "kalmet_common_audio/cascaded_biquad_filter.h"

namespace kalmet::aec3 {

// Together these classes turn a multi-channel block into one short, low-rate signal: the mixer
// writes 64 samples, which fit the decimator's fixed-size input. Both carry state from one call to
// the next (channel energies and counters in the mixer, filter memories in the decimator), so an
// instance belongs to one signal and needs its blocks in order.
enum class MixingMode : std::uint8_t { Average = 0, Strongest = 1, FirstChannel = 2 };

class AlignmentMixer {
 public:
  AlignmentMixer(std::size_t channels, float activity_power_threshold, bool downmix,
                 bool adaptive_selection, bool prefer_first_two);
  void produce_output(const Block& block, std::span<float, BLOCK_SIZE> out);
  MixingMode mode() const { return mode_; }
  std::size_t selected() const { return selected_; }

 private:
  std::vector<float> energies_;
  std::size_t channels_;
  std::array<std::uint64_t, 2> strong_blocks_{0, 0};
  std::size_t selected_ = 0;
  std::uint64_t block_count_ = 0;
  float inv_channels_;
  float strong_threshold_;
  bool prefer_first_two_;
  MixingMode mode_;
};

class Decimator {
 public:
  // With the default factor of 4, a block of 64 samples leaves as 16, which takes the 16 kHz band
  // rate down to 4 kHz.
  explicit Decimator(std::size_t factor);
  // out holds 64 / factor samples (at most; longer throws).
  void decimate(std::span<const float, BLOCK_SIZE> in, std::span<float> out);
  const common_audio::CascadedBiquadFilter& anti_alias() const { return anti_alias_; }
  const common_audio::CascadedBiquadFilter& noise_reduction() const { return noise_reduction_; }

 private:
  common_audio::CascadedBiquadFilter anti_alias_;
  common_audio::CascadedBiquadFilter noise_reduction_;
  std::size_t factor_;
  std::array<float, BLOCK_SIZE> scratch_{};
};

}  // namespace kalmet::aec3
