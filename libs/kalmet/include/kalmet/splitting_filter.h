// Band splitting for an AudioBuffer: 320 samples into two bands of 160 (all-pass QMF) or 480
// samples into three bands of 160 (ThreeBandFilterBank), and back. States persist from frame to
// frame.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "kalmet/three_band_filter_bank.h"
#include "kalmet_common_audio/channel_buffer.h"

namespace kalmet {

class SplittingFilter {
 public:
  // Throws std::invalid_argument "num_bands must be 2 or 3" for any other band count.
  SplittingFilter(std::size_t num_channels, std::size_t num_bands);

  // full: 320 (two bands) or 480 (three bands) frames per channel; bands: 160 per band. Every
  // channel of the filter is processed; the buffers need at least that many channels.
  void analysis(const common_audio::ChannelBuffer& full, common_audio::ChannelBuffer& bands);
  void synthesis(const common_audio::ChannelBuffer& bands, common_audio::ChannelBuffer& full);

  std::size_t num_bands() const { return num_bands_; }
  std::size_t num_channels() const { return num_channels_; }
  bool state_is_zero() const;

 private:
  // One all-pass stage: last input and last output.
  struct AllPassState {
    float x1 = 0.0f;
    float y1 = 0.0f;
  };
  // Analysis A, analysis B, synthesis B, synthesis A; three stages each.
  struct TwoBandState {
    std::array<AllPassState, 3> analysis_a{}, analysis_b{}, synthesis_b{}, synthesis_a{};
  };

  std::size_t num_bands_;
  std::size_t num_channels_;
  std::vector<TwoBandState> two_band_;
  std::vector<ThreeBandFilterBank> three_band_;
};

}  // namespace kalmet
