// The echo canceller behind its linear stage: echo-path state, ERLE and residual echo estimation,
// near-end detection, suppression gains, comfort noise and the suppression filter that applies
// them and resynthesises the capture block. `EchoCanceller` joins it to `LinearStage`;
// `EchoCancellerFrameProcessor` drives it over 10 ms frames at any band count.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kalmet_aec3/aec3_fft.h"
#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/echo_audibility.h"
#include "kalmet_aec3/erle_estimation.h"
#include "kalmet_aec3/filter_analysis.h"
#include "kalmet_aec3/reverb_model.h"
#include "kalmet_aec3/transparent_mode.h"
#include "kalmet_aec3/linear_stage.h"
#include "kalmet_aec3/residual_echo_estimator.h"
#include "kalmet_aec3/aec_state.h"

namespace kalmet::aec3 {

using Spectrum65 = std::array<float, SPECTRUM_BINS>;

// Mean of the current input and the last N - 1 inputs (zeros until seen).
class MovingAverage {
 public:
  MovingAverage(std::size_t chunk, std::size_t n);
  void average(std::span<const float> input, std::span<float> output);

 private:
  std::vector<float> history_;
  std::size_t chunk_;
  std::size_t depth_;
  std::size_t position_ = 0;
  float scale_;
};

// Decides whether the near end dominates (double talk) from bins 1..15 of the spectra.
class DominantNearendDetector {
 public:
  DominantNearendDetector(const EchoCanceller3Config::Suppressor::DominantNearendDetection& c,
                          std::size_t capture_channels);
  void update(std::span<const Spectrum65> nearend, std::span<const Spectrum65> echo,
              std::span<const Spectrum65> noise, bool initial_state);
  bool is_nearend() const { return nearend_; }

 private:
  std::vector<std::int32_t> trigger_counts_;
  std::vector<std::int32_t> hold_counts_;
  EchoCanceller3Config::Suppressor::DominantNearendDetection c_;
  bool nearend_ = false;
};

// Decides near-end dominance from the averaged near-end power of two bin ranges: the near end
// dominates when the first range is weak against the second yet clearly above the noise.
class SubbandNearendDetector {
 public:
  SubbandNearendDetector(const EchoCanceller3Config::Suppressor::SubbandNearendDetection& c,
                         std::size_t capture_channels);
  void update(std::span<const Spectrum65> nearend, std::span<const Spectrum65> echo,
              std::span<const Spectrum65> noise, bool initial_state);
  bool is_nearend() const { return nearend_; }

 private:
  std::vector<MovingAverage> averagers_;
  EchoCanceller3Config::Suppressor::SubbandNearendDetection c_;
  float inv_width1_;
  float inv_width2_;
  bool nearend_ = false;
};

// The suppression gain's near-end detector, of the kind `use_subband_nearend_detection` selects.
class NearendDetector {
 public:
  NearendDetector(const EchoCanceller3Config::Suppressor& c, std::size_t capture_channels);
  void update(std::span<const Spectrum65> nearend, std::span<const Spectrum65> echo,
              std::span<const Spectrum65> noise, bool initial_state);
  bool is_nearend() const;
  bool is_subband() const { return std::holds_alternative<SubbandNearendDetector>(impl_); }

 private:
  std::variant<DominantNearendDetector, SubbandNearendDetector> impl_;
};

class ComfortNoiseGenerator {
 public:
  ComfortNoiseGenerator(const EchoCanceller3Config& config, simd::SimdBackend backend,
                        std::size_t capture_channels);
  void compute(bool saturated_capture, std::span<const Spectrum65> capture_power,
               std::span<FftData> lower_band_noise, std::span<FftData> upper_band_noise);
  // The running estimate (never the initial-phase one).
  std::span<const Spectrum65> noise() const { return noise_; }
  std::uint32_t seed() const { return seed_; }
  static const std::array<float, 32>& phase_table();

 private:
  std::vector<Spectrum65> smoothed_capture_;
  std::vector<Spectrum65> noise_;
  std::optional<std::vector<Spectrum65>> initial_noise_;
  std::uint32_t seed_ = 42;
  float noise_floor_;
  std::int32_t block_counter_ = 0;
  std::array<int, SPECTRUM_BINS> idx_{};
  std::array<int, SPECTRUM_BINS> idx2_{};
};

class SuppressionGain {
 public:
  struct GainTuning {
    float max_increase;
    float max_decrease_lf;
    Spectrum65 enr_transparent, enr_suppress, emr_transparent;
  };
  struct Inputs {
    std::span<const Spectrum65> nearend;
    std::span<const Spectrum65> echo;
    std::span<const Spectrum65> residual_echo;
    std::span<const Spectrum65> residual_echo_unbounded;
    std::span<const Spectrum65> comfort_noise;
    std::optional<std::size_t> narrow_peak_band;
    bool saturated_echo = false;
    const Block* render = nullptr;
    bool clock_drift = false;
  };
  SuppressionGain(const EchoCanceller3Config& config, std::size_t capture_channels);
  void get_gain(const Inputs& in, Spectrum65& low_band_gain, float& high_bands_gain);
  void set_initial_state(bool state) { in_initial_state_ = state; }
  bool in_initial_state() const { return in_initial_state_; }
  bool is_dominant_nearend() const { return detector_.is_nearend(); }
  static GainTuning make_tuning(const EchoCanceller3Config& config,
                                const EchoCanceller3Config::Suppressor::Tuning& t);

 private:
  EchoCanceller3Config config_;
  std::vector<Spectrum65> prev_nearend_;
  std::vector<Spectrum65> prev_echo_;
  std::vector<MovingAverage> nearend_averagers_;
  NearendDetector detector_;
  Spectrum65 prev_gain_;
  float render_power_average_ = 1073741824.0f;
  GainTuning nearend_tuning_, normal_tuning_;
  bool in_initial_state_ = true;
};

class SuppressionFilter {
 public:
  SuppressionFilter(std::size_t num_bands, std::size_t capture_channels);
  void apply_gain(std::span<const FftData> comfort_noise, std::span<const FftData> comfort_noise_high,
                  const Spectrum65& gain, float high_bands_gain,
                  std::span<const FftData> to_suppress, Block& block);

 private:
  Aec3Fft fft_;
  // [band][channel][64]
  std::vector<std::vector<std::array<float, BLOCK_SIZE>>> e_output_old_;
  std::size_t channels_;
};

// Linear stage plus residual suppression on one capture block (all bands): the echo remover's
// suppression half behind `LinearStage`.
class EchoCanceller {
 public:
  EchoCanceller(const EchoCanceller3Config& config, std::size_t sample_rate_hz,
                std::size_t num_render_channels, std::size_t num_capture_channels,
                simd::SimdBackend backend);
  void buffer_render(const Block& block) { stage_.buffer_render(block); }
  // Cleans the capture block in place; linear_output (one band) receives the linear stage's
  // output. Returns false when the block could not be processed yet (it then passes unchanged).
  bool process_capture(bool echo_path_gain_change, bool capture_saturated, Block& capture,
                       Block& linear_output) {
    return process_capture(echo_path_gain_change, capture_saturated, &linear_output, capture);
  }
  // As above; without a linear output block (the engine's usual case) nothing is exported.
  bool process_capture(bool echo_path_gain_change, bool capture_saturated, Block* linear_output,
                       Block& capture);
  const LinearStage& linear_stage() const { return stage_; }
  const AecState& state() const { return stage_.state(); }
  const SuppressionGain& suppression_gain() const { return suppression_gain_; }
  const Spectrum65& last_gain() const { return gain_; }
  float last_high_bands_gain() const { return high_bands_gain_; }
  std::span<const Spectrum65> residual_echo() const { return r2_; }
  std::span<const Spectrum65> residual_echo_unbounded() const { return r2_unbounded_; }
  bool dominant_nearend() const { return suppression_gain_.is_dominant_nearend(); }
  // Whether the engine uses the capture output; when it does not, suppression is skipped and the
  // block passes unchanged while the filters and estimators keep running.
  void set_capture_output_used(bool used) { capture_output_used_ = used; }
  bool capture_output_used() const { return capture_output_used_; }

 private:
  EchoCanceller3Config config_;
  LinearStage stage_;
  SuppressionGain suppression_gain_;
  ComfortNoiseGenerator cng_;
  SuppressionFilter filter_;
  ResidualEchoEstimator residual_echo_estimator_;
  std::size_t channels_;
  bool capture_output_used_ = true;
  // Per-block working data, allocated once.
  std::vector<FftData> comfort_noise_, comfort_noise_high_;
  std::vector<Spectrum65> e2_, r2_, r2_unbounded_;
  Spectrum65 gain_{};
  float high_bands_gain_ = 0.0f;
};

}  // namespace kalmet::aec3
