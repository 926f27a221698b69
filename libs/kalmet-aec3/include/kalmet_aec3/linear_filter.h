// The linear echo path model: partitioned frequency-domain adaptive FIR filters, the render
// signal analyzer that guards their adaptation, and the subtractor that runs a refined and a
// coarse filter per capture channel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kalmet_aec3/aec3_fft.h"
#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/render_delay_buffer.h"
#include "kalmet_simd/simd.h"

namespace kalmet::aec3 {

using Spectrum = std::array<float, SPECTRUM_BINS>;

// Models the echo path with a refined and a coarse filter per capture channel and removes the
// predicted echo from the capture. AdaptiveFirFilter turns the render history into an echo
// spectrum, the error left after subtraction goes to an update gain, and the resulting G goes back
// into the filter's adapt. Filtering therefore has to come before the gain, and the gain before
// adaptation. The render analyzer is passed to both gains, so it must be updated for the block
// first. Filters, gains and counters carry state from block to block, which echo path changes have
// to reach through the handle_echo_path_change methods.
class AdaptiveFirFilter {
 public:
  AdaptiveFirFilter(simd::SimdBackend backend, std::size_t max_partitions,
                    std::size_t initial_partitions, std::size_t size_change_blocks,
                    std::size_t num_render_channels);

  void filter(const RenderBuffer& render, FftData& s) const;
  void adapt(const RenderBuffer& render, const FftData& g);
  void adapt_with_impulse_response(const RenderBuffer& render, const FftData& g,
                                   std::vector<float>& impulse_response);
  void compute_frequency_response(std::vector<Spectrum>& response) const;
  // The size in force and the requested size are separate fields, so after a gradual change
  // size_partitions() can still differ from count for some blocks.
  void set_size_partitions(std::size_t count, bool immediate);
  void set_filter(std::size_t count, const std::vector<std::vector<FftData>>& source);
  void handle_echo_path_change();
  void scale(float factor);
  std::size_t size_partitions() const { return current_partitions_; }
  std::size_t max_partitions() const { return max_partitions_; }
  std::size_t constrain_index() const { return constrain_index_; }
  const std::vector<std::vector<FftData>>& partitions() const { return partitions_; }
  // Meant for changing coefficients in place. Resizing the vectors would put them out of step with
  // the partition and channel counts kept beside them.
  std::vector<std::vector<FftData>>& partitions_mut() { return partitions_; }

 private:
  void size_step();
  void update_partitions(const RenderBuffer& render, const FftData& g);
  void constrain();
  void zero_partitions(std::size_t from, std::size_t to);

  std::vector<std::vector<FftData>> partitions_;
  std::size_t num_render_channels_;
  std::size_t max_partitions_;
  std::size_t current_partitions_;
  std::size_t target_partitions_;
  std::size_t previous_target_partitions_;
  // Kept between calls because constrain() takes no argument and has to find its place from this
  // state.
  std::size_t constrain_index_ = 0;
  std::int32_t size_change_blocks_;
  float size_change_step_;
  std::int32_t size_change_remaining_ = 0;
  simd::SimdBackend simd_;
  Aec3Fft fft_;
};

class RenderSignalAnalyzer {
 public:
  explicit RenderSignalAnalyzer(const EchoCanceller3Config& config);
  void update(const RenderBuffer& render, std::optional<std::size_t> delay_partitions);
  // Const covers the analyzer only: v is written in place. Its fixed extent makes a span of
  // another static length fail to compile.
  void mask_regions_around_narrow_bands(std::span<float, SPECTRUM_BINS> v) const;
  bool poor_signal_excitation() const;
  std::optional<std::size_t> narrow_peak_band() const { return narrow_peak_band_; }
  std::span<const std::size_t> narrow_band_counters() const { return narrow_band_counters_; }

 private:
  std::optional<std::size_t> narrow_peak_band_;
  std::size_t strong_peak_freeze_duration_;
  // Two fewer counters than bins, 63 for 65, so an index into this array must not be taken for a
  // bin number.
  std::array<std::size_t, SPECTRUM_BINS - 2> narrow_band_counters_{};
  std::size_t narrow_peak_counter_ = 0;
};

// One block's result for one capture channel: s is the predicted echo, e the capture minus it. The
// fields ending in _spectrum are per bin, whereas s2, e2 and y2 without that ending are single
// block energies. The complex error spectrum is kept for the refined filter only; the coarse one
// has just its power here.
struct SubtractorOutput {
  std::array<float, BLOCK_SIZE> s_refined{};
  std::array<float, BLOCK_SIZE> s_coarse{};
  std::array<float, BLOCK_SIZE> e_refined{};
  std::array<float, BLOCK_SIZE> e_coarse{};
  FftData e_refined_spectrum;
  Spectrum e2_refined_spectrum{};
  Spectrum e2_coarse_spectrum{};
  float s2_refined = 0, s2_coarse = 0, e2_refined = 0, e2_coarse = 0, y2 = 0;
  float s_refined_max_abs = 0, s_coarse_max_abs = 0;
};

// A filter-gain configuration that moves to a new one by cross-fading over a number of blocks:
// each block the blended fields lie (1 - b) on the new and b on the previous configuration, b
// falling linearly to 0, after which the new one holds exactly.
template <class Params>
class ConfigCrossfade {
 public:
  // blocks must be at least 1. With 0 the step would be infinite and a gradual set() would leave
  // remaining_ at 0, so advance() would never take up the target.
  ConfigCrossfade(const Params& initial, std::size_t blocks)
      : current_(initial),
        target_(initial),
        previous_(initial),
        blocks_(static_cast<std::int32_t>(blocks)),
        step_(1.0f / static_cast<float>(blocks)) {}

  void set(const Params& params, bool immediate) {
    if (immediate) {
      // All three copies are set and the countdown cleared, so a fade in progress cannot pull the
      // values back.
      current_ = target_ = previous_ = params;
      remaining_ = 0;
    } else {
      // The fade starts from the values in force, not from the old target, so a change that
      // arrives in mid-fade causes no jump. The full number of blocks then starts again.
      previous_ = current_;
      target_ = params;
      remaining_ = blocks_;
    }
  }

  // One block on; `blend_fields(current, target, previous, blend)` sets the fields that fade,
  // with blend(t, p) = (1 - b) t + b p.
  template <class BlendFields>
  void advance(BlendFields blend_fields) {
    // No fade is running, so current_ already holds the final values.
    if (remaining_ <= 0) return;
    --remaining_;
    if (remaining_ == 0) {
      // Copying the target ends the fade without rounding error and also brings in fields that
      // blend_fields leaves alone, which keep their old values until this block.
      current_ = target_;
      previous_ = target_;
      return;
    }
    // With blocks_ = 4 and a field going from 10 to 2, b is 0.75, 0.5 and 0.25, giving 8, 6 and 4;
    // the fourth call takes the branch above and sets 2.
    const float b = static_cast<float>(remaining_) * step_;
    // Blending starts from previous_, which stays fixed during the fade. Starting from current_
    // would compound the weights, as it is overwritten each block.
    blend_fields(current_, target_, previous_, [b](float t, float p) { return (1.0f - b) * t + b * p; });
  }

  const Params& current() const { return current_; }

 private:
  Params current_, target_, previous_;
  std::int32_t blocks_;
  float step_;
  std::int32_t remaining_ = 0;
};

class RefinedFilterUpdateGain {
 public:
  using Params = EchoCanceller3Config::Filter::RefinedConfiguration;
  RefinedFilterUpdateGain(const Params& initial, std::size_t config_change_duration_blocks);
  // Takes the whole subtractor output rather than one error, so the fields it reads must be filled
  // for this block before the call. The result is written to g.
  void compute(const Spectrum& x2, const RenderSignalAnalyzer& analyzer,
               const SubtractorOutput& out, const Spectrum& erl, std::size_t partitions,
               bool saturated, bool force_converged, FftData& g);
  void handle_echo_path_change(bool gain_change, bool delay_change);
  void set_config(const Params& params, bool immediate);
  const Spectrum& filter_error() const { return filter_error_; }
  std::uint64_t calls() const { return calls_; }
  const Params& current() const { return config_.current(); }

 private:
  ConfigCrossfade<Params> config_;
  // Starts at 1000 where the coarse gain starts at 0, so a new refined gain begins as if
  // excitation had long been present.
  std::uint64_t excited_blocks_ = 1000;
  std::uint64_t calls_ = 0;
  // Has no initialiser, so the constructor must fill it before compute() or filter_error() reads
  // it.
  Spectrum filter_error_;
};

class CoarseFilterUpdateGain {
 public:
  using Params = EchoCanceller3Config::Filter::CoarseConfiguration;
  CoarseFilterUpdateGain(const Params& initial, std::size_t config_change_duration_blocks);
  // Unlike the refined gain it is handed its error spectrum directly and takes no echo return
  // loss.
  void compute(const Spectrum& x2, const RenderSignalAnalyzer& analyzer, const FftData& e,
               std::size_t partitions, bool saturated, FftData& g);
  void handle_echo_path_change();
  void set_config(const Params& params, bool immediate);
  const Params& current() const { return config_.current(); }

 private:
  ConfigCrossfade<Params> config_;
  std::uint64_t excited_blocks_ = 0;
  std::uint64_t calls_ = 0;
};

class FilterMisadjustmentEstimator {
 public:
  void update(const SubtractorOutput& out);
  // The test is strict, so a ratio of exactly 10 does not trigger it, and the initial 0 keeps a
  // new estimator quiet.
  bool is_adjustment_needed() const { return error_ratio_ > 10.0f; }
  float scaling_factor() const;
  void reset();
  float error_ratio() const { return error_ratio_; }

 private:
  std::int32_t window_blocks_ = 4;
  std::int32_t accumulated_blocks_ = 0;
  float e2_accumulated_ = 0;
  float y2_accumulated_ = 0;
  float error_ratio_ = 0;
  std::int32_t hold_ = 0;
};

// The per-channel vectors run in parallel: index ch picks the filters, gains, counters and
// responses of one capture channel, and the accessors do not check it. The caller owns the outputs
// passed to process and must supply one per capture channel.
class Subtractor {
 public:
  Subtractor(simd::SimdBackend backend, const EchoCanceller3Config& config,
             std::size_t num_render_channels, std::size_t num_capture_channels);

  // capture: band 0 of the capture block (one 64-sample view per capture channel via the Block).
  void process(const RenderBuffer& render, const Block& capture,
               const RenderSignalAnalyzer& analyzer, bool saturated_capture,
               std::span<SubtractorOutput> outputs);
  void handle_echo_path_change(const EchoPathVariability& variability);
  void exit_initial_state();

  const std::vector<Spectrum>& refined_frequency_response(std::size_t ch) const {
    return refined_frequency_responses_[ch];
  }
  const std::vector<float>& refined_impulse_response(std::size_t ch) const {
    return refined_impulse_responses_[ch];
  }
  const std::vector<std::vector<Spectrum>>& refined_frequency_responses() const {
    return refined_frequency_responses_;
  }
  const std::vector<std::vector<float>>& refined_impulse_responses() const {
    return refined_impulse_responses_;
  }
  const AdaptiveFirFilter& refined_filter(std::size_t ch) const { return refined_filters_[ch]; }
  const AdaptiveFirFilter& coarse_filter(std::size_t ch) const { return coarse_filters_[ch]; }
  // Changes made through this reference do not reach the stored frequency and impulse responses,
  // which are separate copies.
  AdaptiveFirFilter& refined_filter_mut(std::size_t ch) { return refined_filters_[ch]; }
  AdaptiveFirFilter& coarse_filter_mut(std::size_t ch) { return coarse_filters_[ch]; }
  const RefinedFilterUpdateGain& refined_gain(std::size_t ch) const { return refined_gains_[ch]; }
  std::int32_t coarse_reset_hangover(std::size_t ch) const { return coarse_reset_hangover_[ch]; }
  std::size_t poor_coarse_blocks(std::size_t ch) const { return poor_coarse_blocks_[ch]; }
  const FilterMisadjustmentEstimator& misadjustment(std::size_t ch) const {
    return misadjustment_[ch];
  }

 private:
  std::vector<AdaptiveFirFilter> refined_filters_;
  std::vector<AdaptiveFirFilter> coarse_filters_;
  std::vector<RefinedFilterUpdateGain> refined_gains_;
  std::vector<CoarseFilterUpdateGain> coarse_gains_;
  std::vector<FilterMisadjustmentEstimator> misadjustment_;
  std::vector<std::size_t> poor_coarse_blocks_;
  std::vector<std::int32_t> coarse_reset_hangover_;
  std::vector<std::vector<Spectrum>> refined_frequency_responses_;
  std::vector<std::vector<float>> refined_impulse_responses_;
  EchoCanceller3Config config_;
  std::size_t num_capture_channels_;
  bool hangover_enabled_ = true;
  simd::SimdBackend simd_;
  Aec3Fft fft_;
  // Working spectra, preallocated so a block allocates nothing.
  Spectrum x2_refined_{}, x2_coarse_{}, erl_{};
  // These buffers are shared by all channels and hold nothing a caller may rely on; because of
  // them one Subtractor cannot process two blocks at the same time.
  FftData s_{}, e_coarse_fft_{}, g_{};
  std::array<float, FFT_LENGTH> time_{};
};

}  // namespace kalmet::aec3
