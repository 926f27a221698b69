// Whether the echo of the current render would be audible: bins where the render stays close to
// its own long-term noise level (stationary) are masked by the near-end background.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/render_delay_buffer.h"

namespace kalmet::aec3 {

class StationarityEstimator {
 public:
  using Bins = std::array<float, SPECTRUM_BINS>;
  StationarityEstimator() { noise_spectrum_.fill(10.0f); }
  void update_noise_estimator(const SpectrumSlot& spectra);
  void update_stationarity_flags(const CircularBuffer<SpectrumSlot>& ring, const Bins& average_reverb,
                                 std::size_t idx_current, std::size_t num_lookahead);
  bool is_stationary(std::size_t k) const { return flags_[k] && hangovers_[k] == 0; }
  bool is_block_stationary() const;
  const Bins& noise_spectrum() const { return noise_spectrum_; }

 private:
  std::size_t block_counter_ = 0;
  Bins noise_spectrum_;
  std::array<std::int32_t, SPECTRUM_BINS> hangovers_{};
  std::array<bool, SPECTRUM_BINS> flags_{};
};

class EchoAudibility {
 public:
  using Bins = std::array<float, SPECTRUM_BINS>;
  explicit EchoAudibility(const EchoCanceller3Config& config)
      : use_render_stationarity_at_init_(config.echo_audibility.use_stationarity_properties_at_init) {}
  // The render noise estimator starts only once every render block since the previous check
  // peaked at 10 or more; the check is skipped once a delay has been reported, so a delay that
  // comes first leaves the estimator (and with it the stationarity) idle for good.
  void update(const RenderBuffer& render, const Bins& average_reverb, std::int32_t min_channel_delay_blocks,
              bool external_delay_seen);
  bool is_block_stationary() const { return stationarity_.is_block_stationary(); }
  void residual_echo_scaling(bool filter_has_had_time_to_converge, Bins& out) const;
  const StationarityEstimator& stationarity() const { return stationarity_; }
  bool non_zero_render_seen() const { return non_zero_render_seen_; }

 private:
  bool render_too_low(const CircularBuffer<Block>& blocks);

  std::optional<std::size_t> render_spectrum_write_prev_;
  StationarityEstimator stationarity_;
  std::size_t render_block_write_prev_ = 0;
  bool non_zero_render_seen_ = false;
  bool use_render_stationarity_at_init_;
};

}  // namespace kalmet::aec3
