/*
 * Predicts the echo in each capture channel with two adaptive filters, a refined and a coarse one,
 * subtracts both predictions and adapts the filters from the errors. RenderSignalAnalyzer finds
 * tonal render signals, which the two gain classes use to hold back adaptation.
 * Subtractor::process runs filtering, misadjustment correction, gain computation and adaptation in
 * that order for one block. The filters check each other: the refined gain compares both error
 * spectra, and a coarse filter that stays worse is overwritten with the refined one. The analyzer
 * is read-only in process, so it has to be updated beforehand.
 */
#include <algorithm>
#include <cmath>

#include "kalmet_aec3/linear_filter.h"

namespace kalmet::aec3 {

// ---- Render signal analyzer ----------------------------------------------------------------

RenderSignalAnalyzer::RenderSignalAnalyzer(const EchoCanceller3Config& config)
    : strong_peak_freeze_duration_(config.filter.refined.length_blocks) {}

// Tracks two separate things: how long each bin has been a narrow peak at the filter delay, and
// whether the newest render block has one dominant peak. Without a known delay the first tracker
// is cleared, but the second still runs.
void RenderSignalAnalyzer::update(const RenderBuffer& render,
                                  std::optional<std::size_t> delay_partitions) {
  if (!delay_partitions) {
    narrow_band_counters_.fill(0);
  } else {
    const SpectrumSlot& x2 = render.spectrum(static_cast<std::int32_t>(*delay_partitions));
    std::array<std::size_t, SPECTRUM_BINS - 2> counts{};
    for (const auto& s : x2) {
      for (std::size_t k = 1; k < SPECTRUM_BINS - 1; ++k) {
        // At a NaN on the right the left neighbour stands in; a NaN on the left makes the
        // comparison false, so no peak is counted.
        const float right = std::isnan(s[k + 1]) ? s[k - 1] : s[k + 1];
        const float neighbour = std::max(s[k - 1], right);
        if (s[k] > 3.0f * neighbour) ++counts[k - 1];
      }
    }
    for (std::size_t k = 0; k < counts.size(); ++k) {
      // Counter k belongs to bin k + 1. One channel with a peak is enough to extend the run, and a
      // single update without one resets it.
      narrow_band_counters_[k] = counts[k] > 0 ? narrow_band_counters_[k] + 1 : 0;
    }
  }

  if (narrow_peak_band_) {
    // A peak outlives its last detection by the freeze duration: with 13 blocks, the 14th update
    // without a new detection removes it.
    if (++narrow_peak_counter_ > strong_peak_freeze_duration_) narrow_peak_band_.reset();
  }
  const Block& block = render.block(0);
  const SpectrumSlot& x2 = render.spectrum(0);
  if (block.num_channels() == 0) return;
  float max_level = 0.0f;
  for (std::size_t ch = 0; ch < block.num_channels() && ch < x2.size(); ++ch) {
    const auto& s = x2[ch];
    std::size_t peak = 0;
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      // On ties the highest bin wins.
      if (s[k] >= s[peak]) peak = k;
    }
    float non_peak = 0.0f;
    const auto scan = [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) non_peak = std::max(non_peak, s[k]);
    };
    // Four bins on each side of the peak are left out so its own skirt is not taken as background.
    // Peak 20 compares against bins 6 to 15 and 25 to 34; near the edges the ranges shrink or
    // become empty.
    scan(peak >= 14 ? peak - 14 : 0, peak >= 4 ? peak - 4 : 0);
    scan(std::min<std::size_t>(peak + 5, SPECTRUM_BINS), std::min<std::size_t>(peak + 15, SPECTRUM_BINS));
    float max_abs = 0.0f;
    for (std::size_t b = 0; b < std::min<std::size_t>(block.num_bands(), 2); ++b) {
      for (float v : block.view(b, ch)) max_abs = std::max(max_abs, std::fabs(v));
    }
    // max_level makes the strongest qualifying channel decide the band, whatever the channel
    // order.
    if (peak > 0 && max_abs > 100.0f && s[peak] > 100.0f * non_peak && s[peak] > max_level) {
      narrow_peak_band_ = peak;
      narrow_peak_counter_ = 0;
      max_level = s[peak];
    }
  }
}

// Zeroes the step size around bins that have been narrow peaks for more than five updates in a
// row. An inner bin k clears k - 2 to k + 2, so k from 2 to 62 stays within the 65 bins; bins 1
// and 63 are handled apart, each clearing itself and the outer edge bin.
void RenderSignalAnalyzer::mask_regions_around_narrow_bands(
    std::span<float, SPECTRUM_BINS> v) const {
  if (narrow_band_counters_[0] > 5) v[0] = v[1] = 0.0f;
  for (std::size_t k = 2; k <= 62; ++k) {
    if (narrow_band_counters_[k - 1] > 5) {
      for (std::size_t j = k - 2; j <= k + 2; ++j) v[j] = 0.0f;
    }
  }
  if (narrow_band_counters_[62] > 5) v[63] = v[64] = 0.0f;
}

bool RenderSignalAnalyzer::poor_signal_excitation() const {
  // This threshold is higher than the masking one: a lasting tone is masked from its 6th update
  // and stops adaptation as a whole from its 11th.
  return std::any_of(narrow_band_counters_.begin(), narrow_band_counters_.end(),
                     [](std::size_t c) { return c > 10; });
}

// ---- Gains ---------------------------------------------------------------------------------

RefinedFilterUpdateGain::RefinedFilterUpdateGain(const Params& initial,
                                                 std::size_t config_change_duration_blocks)
    : config_(initial, config_change_duration_blocks) {
  // A large initial error estimate gives large steps at the start, when the filter knows nothing
  // yet.
  filter_error_.fill(10000.0f);
}

void RefinedFilterUpdateGain::set_config(const Params& params, bool immediate) {
  config_.set(params, immediate);
}

void RefinedFilterUpdateGain::handle_echo_path_change(bool gain_change, bool delay_change) {
  if (!delay_change) return;
  filter_error_.fill(10000.0f);
  // For a pure delay change the excitation count is set high enough to pass at once, so the
  // restart waits on calls_ instead. With a gain change as well, both counters keep running.
  if (!gain_change) {
    excited_blocks_ = 1000;
    calls_ = 0;
  }
}

// Computes the refined filter's step per bin from an estimate of the remaining filter error, and
// updates that estimate. The configuration and the leakage at the end advance even when the gain
// is cleared, so the error estimate keeps growing while adaptation is paused.
void RefinedFilterUpdateGain::compute(const Spectrum& x2, const RenderSignalAnalyzer& analyzer,
                                      const SubtractorOutput& out, const Spectrum& erl,
                                      std::size_t partitions, bool saturated,
                                      bool force_converged, FftData& g) {
  ++calls_;
  config_.advance([](Params& c, const Params& t, const Params& p, auto blend) {
    c.leakage_converged = blend(t.leakage_converged, p.leakage_converged);
    c.leakage_diverged = blend(t.leakage_diverged, p.leakage_diverged);
    c.error_floor = blend(t.error_floor, p.error_floor);
    c.error_ceiling = blend(t.error_ceiling, p.error_ceiling);
    c.noise_gate = blend(t.noise_gate, p.noise_gate);
  });
  const Params& cfg = config_.current();
  excited_blocks_ = analyzer.poor_signal_excitation() ? 1 : excited_blocks_ + 1;

  // The render history must fill the whole filter first: with 13 partitions, the 14th call is the
  // first that can adapt. Poor excitation restarts its own count at 1.
  if (calls_ <= partitions || excited_blocks_ < partitions || saturated) {
    g.clear();
  } else {
    Spectrum mu{};
    const float p = static_cast<float>(partitions);
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      if (x2[k] >= cfg.noise_gate) {
        // Large output error relative to the filter error shrinks the step. With 10 partitions,
        // error power 100, render power 1000 and filter error 2, mu is 2 / (1000 + 1000) = 0.001;
        // without output error it would approach 2 / x2.
        mu[k] = filter_error_[k] /
                (p * out.e2_refined_spectrum[k] + x2[k] * (0.5f * filter_error_[k]));
      } else {
        mu[k] = 0.0f;
      }
    }
    // Masking must precede both uses of mu, so that a masked bin neither adapts nor has its error
    // estimate lowered.
    analyzer.mask_regions_around_narrow_bands(mu);
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      // Since mu * x2 is at most about 2, the factor removed is at most about 1 and the estimate
      // does not go negative. In the example above it is 0.5, taking the filter error from 2 to 1.
      filter_error_[k] -= ((mu[k] * 0.5f) * x2[k]) * filter_error_[k];
    }
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      g.re[k] = mu[k] * out.e_refined_spectrum.re[k];
      g.im[k] = mu[k] * out.e_refined_spectrum.im[k];
    }
  }
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    // The refined filter counts as converged in a bin when its error is no larger than the coarse
    // one's; force_converged overrides this while the coarse filter is freshly copied.
    const float l = (force_converged || out.e2_refined_spectrum[k] <= out.e2_coarse_spectrum[k])
                        ? cfg.leakage_converged
                        : cfg.leakage_diverged;
    filter_error_[k] = std::min(std::max(filter_error_[k] + l * erl[k], cfg.error_floor),
                                cfg.error_ceiling);
  }
}

CoarseFilterUpdateGain::CoarseFilterUpdateGain(const Params& initial,
                                               std::size_t config_change_duration_blocks)
    : config_(initial, config_change_duration_blocks) {}

void CoarseFilterUpdateGain::set_config(const Params& params, bool immediate) {
  config_.set(params, immediate);
}

// Both counts restart, so a full filter length of excited blocks is needed before the coarse
// filter adapts again.
void CoarseFilterUpdateGain::handle_echo_path_change() {
  excited_blocks_ = 0;
  calls_ = 0;
}

// Uses a normalised step without an error model: a step size of 0.7 and render power 1400 give
// 0.0005. That makes it simpler than the refined gain.
void CoarseFilterUpdateGain::compute(const Spectrum& x2, const RenderSignalAnalyzer& analyzer,
                                     const FftData& e, std::size_t partitions, bool saturated,
                                     FftData& g) {
  ++calls_;
  config_.advance([](Params& c, const Params& t, const Params& p, auto blend) {
    c.step_size = blend(t.step_size, p.step_size);
    c.noise_gate = blend(t.noise_gate, p.noise_gate);
  });
  const Params& cfg = config_.current();
  excited_blocks_ = analyzer.poor_signal_excitation() ? 1 : excited_blocks_ + 1;
  if (calls_ <= partitions || saturated || excited_blocks_ < partitions) {
    g.clear();
    return;
  }
  Spectrum mu{};
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    // Bins at or below the gate get no step, which also avoids dividing by very small power.
    mu[k] = x2[k] > cfg.noise_gate ? cfg.step_size / x2[k] : 0.0f;
  }
  analyzer.mask_regions_around_narrow_bands(mu);
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    g.re[k] = mu[k] * e.re[k];
    g.im[k] = mu[k] * e.im[k];
  }
}

// ---- Misadjustment -------------------------------------------------------------------------

void FilterMisadjustmentEstimator::update(const SubtractorOutput& out) {
  e2_accumulated_ += out.e2_refined;
  y2_accumulated_ += out.y2;
  ++accumulated_blocks_;
  // Decisions are made once per window from summed energies, so a single odd block has limited
  // weight.
  if (accumulated_blocks_ == window_blocks_) {
    const float n = static_cast<float>(accumulated_blocks_);
    // Requires an average capture level above 200 per sample over 64-sample blocks; quieter
    // windows leave the ratio unchanged.
    if (y2_accumulated_ > n * 200.0f * 200.0f * 64.0f) {
      const float r = e2_accumulated_ / y2_accumulated_;
      if (e2_accumulated_ > n * 7500.0f * 7500.0f * 64.0f) {
        hold_ = 4;
        error_ratio_ += 0.1f * (r - error_ratio_);
      } else {
        // After a loud-error window sets the hold to 4, the next three quieter windows may still
        // raise the ratio; from the fourth on it can only fall.
        hold_ = std::max(hold_ - 1, 0);
        if (hold_ > 0 || r < error_ratio_) error_ratio_ += 0.1f * (r - error_ratio_);
      }
    }
    e2_accumulated_ = 0.0f;
    y2_accumulated_ = 0.0f;
    accumulated_blocks_ = 0;
  }
}

float FilterMisadjustmentEstimator::scaling_factor() const {
  // The ratio is one of energies, hence the square root to get an amplitude factor: a ratio of 16
  // gives 2 / 4 = 0.5. A ratio of zero would give infinity, and process calls this only after
  // is_adjustment_needed.
  return 2.0f / std::sqrt(error_ratio_);
}

// Clearing the ratio makes the estimator gather new evidence before the filter is scaled again.
void FilterMisadjustmentEstimator::reset() {
  accumulated_blocks_ = 0;
  e2_accumulated_ = 0.0f;
  y2_accumulated_ = 0.0f;
  error_ratio_ = 0.0f;
  hold_ = 0;
}

// ---- Subtractor ----------------------------------------------------------------------------

Subtractor::Subtractor(simd::SimdBackend backend, const EchoCanceller3Config& config,
                       std::size_t num_render_channels, std::size_t num_capture_channels)
    : config_(config), num_capture_channels_(num_capture_channels), simd_(backend) {
  const auto& f = config.filter;
  // Sized for the longer of the two configurations, so the response buffers cover both the initial
  // and the final filter length.
  const std::size_t response_len =
      std::max(f.refined.length_blocks, f.refined_initial.length_blocks);
  for (std::size_t ch = 0; ch < num_capture_channels; ++ch) {
    refined_filters_.emplace_back(backend, f.refined.length_blocks,
                                  f.refined_initial.length_blocks,
                                  f.config_change_duration_blocks, num_render_channels);
    coarse_filters_.emplace_back(backend, f.coarse.length_blocks, f.coarse_initial.length_blocks,
                                 f.config_change_duration_blocks, num_render_channels);
    refined_gains_.emplace_back(f.refined_initial, f.config_change_duration_blocks);
    coarse_gains_.emplace_back(f.coarse_initial, f.config_change_duration_blocks);
  }
  misadjustment_.resize(num_capture_channels);
  poor_coarse_blocks_.assign(num_capture_channels, 0);
  coarse_reset_hangover_.assign(num_capture_channels, 0);
  refined_frequency_responses_.assign(num_capture_channels,
                                      std::vector<Spectrum>(response_len, Spectrum{}));
  refined_impulse_responses_.assign(num_capture_channels,
                                    std::vector<float>(response_len * BLOCK_SIZE, 0.0f));
}

void Subtractor::handle_echo_path_change(const EchoPathVariability& v) {
  // A change of gain alone is ignored here; adaptation has to follow it.
  if (v.delay_change == DelayAdjustment::None) return;
  const auto& f = config_.filter;
  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    refined_filters_[ch].handle_echo_path_change();
    coarse_filters_[ch].handle_echo_path_change();
    refined_gains_[ch].handle_echo_path_change(v.gain_change, true);
    coarse_gains_[ch].handle_echo_path_change();
    // Gains and filter lengths go back to their initial settings at once, because the old
    // coefficients no longer fit the new delay.
    refined_gains_[ch].set_config(f.refined_initial, true);
    coarse_gains_[ch].set_config(f.coarse_initial, true);
    refined_filters_[ch].set_size_partitions(f.refined_initial.length_blocks, true);
    coarse_filters_[ch].set_size_partitions(f.coarse_initial.length_blocks, true);
  }
}

void Subtractor::exit_initial_state() {
  const auto& f = config_.filter;
  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    // Here the immediate flag is false, unlike after a delay change, so the switch is not forced
    // at once.
    refined_gains_[ch].set_config(f.refined, false);
    coarse_gains_[ch].set_config(f.coarse, false);
    refined_filters_[ch].set_size_partitions(f.refined.length_blocks, false);
    coarse_filters_[ch].set_size_partitions(f.coarse.length_blocks, false);
  }
}

namespace {
float energy(std::span<const float> x) {
  float e = 0.0f;
  for (float v : x) e += v * v;
  return e;
}
float max_abs(std::span<const float> x) {
  float m = 0.0f;
  for (float v : x) m = std::max(m, std::fabs(v));
  return m;
}
}  // namespace

void Subtractor::process(const RenderBuffer& render, const Block& capture,
                         const RenderSignalAnalyzer& analyzer, bool saturated_capture,
                         std::span<SubtractorOutput> outputs) {
  // Channel 0 stands for all channels, since their sizes are set together. At least one capture
  // channel is therefore required, and outputs needs an entry for each.
  const std::size_t a = refined_filters_[0].size_partitions();
  const std::size_t b = coarse_filters_[0].size_partitions();
  if (a == b) {
    render.spectral_sums(a, a, x2_refined_, x2_coarse_);
  } else if (a < b) {
    // The shorter length is passed first, with the outputs swapped to match, so each sum covers
    // its own filter's partitions.
    render.spectral_sums(a, b, x2_refined_, x2_coarse_);
  } else {
    render.spectral_sums(b, a, x2_coarse_, x2_refined_);
  }

  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    const auto y = capture.view(0, ch);
    SubtractorOutput& out = outputs[ch];
    AdaptiveFirFilter& refined = refined_filters_[ch];
    AdaptiveFirFilter& coarse = coarse_filters_[ch];

    refined.filter(render, s_);
    fft_.ifft(s_, time_);
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
      // The second half of the inverse transform holds the valid samples of the overlap-save
      // convolution; 1/64 is the transform scaling.
      out.s_refined[k] = 0.015625f * time_[BLOCK_SIZE + k];
      out.e_refined[k] = y[k] - out.s_refined[k];
    }
    coarse.filter(render, s_);
    fft_.ifft(s_, time_);
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
      out.s_coarse[k] = 0.015625f * time_[BLOCK_SIZE + k];
      out.e_coarse[k] = y[k] - out.s_coarse[k];
    }
    out.y2 = energy(y);
    out.e2_refined = energy(out.e_refined);
    out.e2_coarse = energy(out.e_coarse);
    out.s2_refined = energy(out.s_refined);
    out.s2_coarse = energy(out.s_coarse);
    out.s_refined_max_abs = max_abs(out.s_refined);
    out.s_coarse_max_abs = max_abs(out.s_coarse);

    FilterMisadjustmentEstimator& mis = misadjustment_[ch];
    // Needs the energies computed just above, and comes before the spectra so that they reflect a
    // corrected prediction.
    mis.update(out);
    bool rescaled = false;
    if (mis.is_adjustment_needed()) {
      const float g = mis.scaling_factor();
      refined.scale(g);
      // The stored impulse response must be scaled together with the filter, or the two would
      // disagree; the frequency response is recomputed further down.
      for (float& v : refined_impulse_responses_[ch]) v *= g;
      for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        out.s_refined[k] = g * out.s_refined[k];
        out.e_refined[k] = y[k] - out.s_refined[k];
      }
      mis.reset();
      rescaled = true;
    }

    fft_.zero_padded_fft(out.e_refined, FftWindow::Hanning, out.e_refined_spectrum);
    fft_.zero_padded_fft(out.e_coarse, FftWindow::Hanning, e_coarse_fft_);
    e_coarse_fft_.spectrum(simd_, out.e2_coarse_spectrum);
    out.e_refined_spectrum.spectrum(simd_, out.e2_refined_spectrum);

    if (!rescaled) {
      // The echo path gain per bin is the response summed over all partitions, as left by the
      // previous block.
      erl_.fill(0.0f);
      for (const Spectrum& h : refined_frequency_responses_[ch]) {
        for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) erl_[k] += h[k];
      }
      const bool force_converged = coarse_reset_hangover_[ch] >= 1 && hangover_enabled_;
      refined_gains_[ch].compute(x2_refined_, analyzer, out, erl_, refined.size_partitions(),
                                 saturated_capture, force_converged, g_);
    } else {
      // A rescaled filter gets a zero gain for this block, so correction and adaptation do not act
      // on it together.
      g_.clear();
    }
    refined.adapt_with_impulse_response(render, g_, refined_impulse_responses_[ch]);
    refined.compute_frequency_response(refined_frequency_responses_[ch]);

    if (out.e2_coarse > out.e2_refined) {
      ++poor_coarse_blocks_[ch];
    } else {
      poor_coarse_blocks_[ch] = 0;
    }
    // Five blocks in a row with the coarse error above the refined one trigger the copy; one block
    // that is no worse restarts the count.
    if (poor_coarse_blocks_[ch] > 4) {
      poor_coarse_blocks_[ch] = 0;
      coarse.set_filter(refined.size_partitions(), refined.partitions());
      // The coarse filter now holds the refined coefficients, so its next step is computed from
      // the refined error instead of its own.
      coarse_gains_[ch].compute(x2_coarse_, analyzer, out.e_refined_spectrum,
                                coarse.size_partitions(), saturated_capture, g_);
      coarse_reset_hangover_[ch] = config_.filter.coarse_reset_hangover_blocks;
    } else {
      coarse_gains_[ch].compute(x2_coarse_, analyzer, e_coarse_fft_, coarse.size_partitions(),
                                saturated_capture, g_);
      // The refined gain reads the hangover before this decrement, so a value of 3 covers the next
      // three blocks.
      coarse_reset_hangover_[ch] = std::max(coarse_reset_hangover_[ch] - 1, 0);
    }
    coarse.adapt(render, g_);

    // Limits the output to the 16-bit sample range last, so energies, spectra and adaptation above
    // work on the unclipped error.
    for (float& v : out.e_refined) v = std::clamp(v, -32768.0f, 32767.0f);
  }
}

}  // namespace kalmet::aec3
