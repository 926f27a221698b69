/*
 * Estimates how strongly the linear filter reduces echo, as the ratio of capture power to filter
 * output power. One estimator gives a log2 value over the full band with a quality figure, one
 * works per bin, and an optional one corrects the per-bin values according to which part of the
 * filter carries the echo. ErleEstimator::update drives them once the startup phase is over, with
 * the per-bin estimator ahead of the correction that reads its results. Channels not marked as
 * converged contribute no new measurements, though the hold counters keep running for them.
 */
#include "kalmet_aec3/erle_estimation.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kalmet::aec3 {

namespace {
constexpr float kMinRenderPowerPerBin = 44015068.0f;
constexpr float kMinRenderPowerFullBand = 2860979456.0f;
constexpr std::int32_t kPointsToAccumulate = 6;
constexpr std::int32_t kInstHoldBlocks = 100;
constexpr float kTrackerDrift = 0.0004f;
constexpr std::int32_t kOnsetHoldBlocks = 250;
constexpr std::int32_t kOnsetDecayStart = 150;
constexpr float kMaxUnboundedErle = 100000.0f;
constexpr std::size_t kSubbandEdges[SignalDependentErleEstimator::kSubbands + 1] = {1, 8, 16, 24, 32, 48, 65};
constexpr std::int32_t kCorrectionAfterUpdates = 51;

// Low bound first, then high bound; NaN passes through.
float clamp_lo_hi(float v, float lo, float hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

float sum65(const Spectrum65& s) {
  float acc = 0.0f;
  for (float v : s) acc += v;
  return acc;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
FullbandErleEstimator::FullbandErleEstimator(const EchoCanceller3Config::Erle& c, std::size_t channels)
    : hold_(channels, 0),
      time_domain_erle_log2_(channels, 0.0f),
      inst_(channels),
      linear_quality_(channels),
      min_erle_log2_(fast_log2(c.min + 0.001f)) {
  for (auto& i : inst_) {
    i.clamp_to_zero = c.clamp_quality_to_zero;
    i.clamp_to_one = c.clamp_quality_to_one;
  }
  reset();
}

// Starts every measurement afresh, but carries the two clamp settings over because they come from
// the configuration.
void FullbandErleEstimator::reset() {
  for (std::size_t ch = 0; ch < inst_.size(); ++ch) {
    Instantaneous fresh;
    fresh.clamp_to_zero = inst_[ch].clamp_to_zero;
    fresh.clamp_to_one = inst_[ch].clamp_to_one;
    inst_[ch] = fresh;
    linear_quality_[ch].reset();
  }
  std::fill(time_domain_erle_log2_.begin(), time_domain_erle_log2_.end(), min_erle_log2_);
  std::fill(hold_.begin(), hold_.end(), 0);
}

void FullbandErleEstimator::update(const Spectrum65& x2, std::span<const Spectrum65> y2,
                                   std::span<const Spectrum65> e2,
                                   std::span<const std::uint8_t> converged) {
  const std::size_t channels = std::min({y2.size(), e2.size(), converged.size(), inst_.size()});
  const bool loud = channels > 0 && sum65(x2) > kMinRenderPowerFullBand;
  for (std::size_t ch = 0; ch < channels; ++ch) {
    Instantaneous& in = inst_[ch];
    if (loud && converged[ch] != 0) {
      in.e2_sum += sum65(e2[ch]);
      in.y2_sum += sum65(y2[ch]);
      ++in.points;
      bool produced = false;
      // A value is formed from six loud, converged blocks, which need not be consecutive. Sums of
      // 800 and 100 give about 3, the log2 of 8. If the output power sum is zero no value results,
      // but the sums are cleared all the same.
      if (in.points == kPointsToAccumulate) {
        if (in.e2_sum > 0.0f) {
          in.erle_log2 = fast_log2(in.y2_sum / in.e2_sum + 0.001f);
          produced = true;
        }
        in.points = 0;
        in.y2_sum = 0.0f;
        in.e2_sum = 0.0f;
      }
      if (produced) {
        const float e = *in.erle_log2;
        // The two extremes drift towards each other by a small step per measurement, so that an
        // old outlier does not fix the scale for good.
        in.max_log2 = std::max(in.max_log2 - kTrackerDrift, e);
        in.min_log2 = std::min(in.min_log2 + kTrackerDrift, e);
        // Quality is the position of the new value between the extremes: 2.5 between 1 and 3 gives
        // 0.75. Equal extremes give 0 rather than a division by zero.
        const float q = in.max_log2 > in.min_log2
                            ? (e - in.min_log2) / (in.max_log2 - in.min_log2)
                            : 0.0f;
        // Better quality is taken over at once, worse quality only by 7 percent of the gap: from
        // 0.9 towards 0.5 the next value is 0.872.
        in.quality = in.quality < q ? q : in.quality + 0.07f * (q - in.quality);
        hold_[ch] = kInstHoldBlocks;
        const float t = time_domain_erle_log2_[ch];
        const float moved = t + 0.05f * (e - t);
        // A NaN step leaves the floor.
        time_domain_erle_log2_[ch] = std::isnan(moved) ? min_erle_log2_ : std::max(moved, min_erle_log2_);
      }
    }
    // Wrapping decrement: the counter keeps running below zero without effect.
    hold_[ch] = static_cast<std::int32_t>(static_cast<std::uint32_t>(hold_[ch]) - 1u);
    // The equality test makes the expiry fire once, when no new value has come for the hold time.
    // The instantaneous value and half-filled sums are dropped, while the smoothed full-band value
    // and the tracked extremes stay.
    if (hold_[ch] == 0) {
      in.erle_log2.reset();
      in.quality = 0.0f;
      in.points = 0;
      in.y2_sum = 0.0f;
      in.e2_sum = 0.0f;
    }
  }
  for (std::size_t ch = 0; ch < inst_.size(); ++ch) {
    const Instantaneous& in = inst_[ch];
    if (!in.erle_log2) {
      linear_quality_[ch].reset();
      continue;
    }
    float q = in.quality;
    // Negating the comparison also catches NaN, which becomes 0 here, or 1 below if only the upper
    // clamp is on.
    if (in.clamp_to_zero && !(q > 0.0f)) q = 0.0f;
    if (in.clamp_to_one && !(q < 1.0f)) q = 1.0f;
    linear_quality_[ch] = q;
  }
}

// Reports the worst channel. A NaN in the first channel is replaced by the next value, and a later
// NaN is passed over because comparing with it is false.
float FullbandErleEstimator::fullband_erle_log2() const {
  if (time_domain_erle_log2_.empty()) return min_erle_log2_;
  float m = time_domain_erle_log2_[0];
  for (float v : time_domain_erle_log2_) {
    if (std::isnan(m) || v < m) m = v;
  }
  return m;
}

// ---------------------------------------------------------------------------------------------
SubbandErleEstimator::SubbandErleEstimator(const EchoCanceller3Config::Erle& c, std::size_t channels)
    : y2_accum_(channels),
      e2_accum_(channels),
      low_render_(channels),
      points_(channels, 0),
      erle_(channels),
      erle_onset_(channels),
      erle_unbounded_(channels),
      onset_hold_(channels),
      min_erle_(c.min),
      onset_detection_(c.onset_detection) {
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) max_erle_[k] = k < 32 ? c.max_low : c.max_high;
  reset();
}

void SubbandErleEstimator::reset() {
  for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
    erle_[ch].fill(min_erle_);
    erle_onset_[ch].fill(min_erle_);
    erle_unbounded_[ch].fill(min_erle_);
    onset_hold_[ch].fill(0);
    y2_accum_[ch].fill(0.0f);
    e2_accum_[ch].fill(0.0f);
    points_[ch] = 0;
    low_render_[ch].fill(false);
  }
}

// Works in passes: collect sums for converged channels, update the ratios when six blocks are in,
// let the onset values decay, then fill the edge bins.
void SubbandErleEstimator::update(const Spectrum65& x2, std::span<const Spectrum65> y2,
                                  std::span<const Spectrum65> e2,
                                  std::span<const std::uint8_t> converged) {
  const std::size_t channels = std::min({y2.size(), e2.size(), converged.size(), erle_.size()});
  for (std::size_t ch = 0; ch < channels; ++ch) {
    if (converged[ch] == 0) continue;
    // A full set is cleared at the start of the next converged block, not right after use, because
    // the second pass recognises it by its count.
    if (points_[ch] == kPointsToAccumulate) {
      points_[ch] = 0;
      y2_accum_[ch].fill(0.0f);
      e2_accum_[ch].fill(0.0f);
      low_render_[ch].fill(false);
    }
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      y2_accum_[ch][k] += y2[ch][k];
      e2_accum_[ch][k] += e2[ch][k];
      // One quiet block among the six marks the bin for the whole set.
      if (x2[k] < kMinRenderPowerPerBin) low_render_[ch][k] = true;
    }
    ++points_[ch];
  }

  for (std::size_t ch = 0; ch < channels; ++ch) {
    if (converged[ch] == 0 || points_[ch] != kPointsToAccumulate) continue;
    for (std::size_t k = 1; k < SPECTRUM_BINS - 1; ++k) {
      if (!(e2_accum_[ch][k] > 0.0f)) continue;
      const float fresh = y2_accum_[ch][k] / e2_accum_[ch][k];
      const bool low = low_render_[ch][k];
      if (onset_detection_ && !low) onset_hold_[ch][k] = kOnsetHoldBlocks;
      const auto smooth = [&](float& v, float hi) {
        // Falls use 0.1 and rises 0.05, so the estimate errs on the low side: from 4, a
        // measurement of 2 gives 3.8 and one of 10 gives 4.3. After quiet render a low ratio
        // proves little, so the value does not fall at all.
        const float alpha = fresh < v ? (low ? 0.0f : 0.1f) : 0.05f;
        v = clamp_lo_hi(v + alpha * (fresh - v), min_erle_, hi);
      };
      smooth(erle_[ch][k], max_erle_[k]);
      if (onset_detection_) smooth(erle_onset_[ch][k], max_erle_[k]);
      smooth(erle_unbounded_[ch][k], kMaxUnboundedErle);
    }
  }

  if (onset_detection_) {
    for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
      for (std::size_t k = 1; k < SPECTRUM_BINS - 1; ++k) {
        auto& hold = onset_hold_[ch][k];
        --hold;
        // The hold runs from 250, so decay begins about 100 blocks after the last loud
        // measurement. The onset value then loses 3 percent per block, for example from 4 to 3.88,
        // until it reaches the minimum.
        if (hold <= kOnsetDecayStart) {
          float& v = erle_onset_[ch][k];
          if (v > min_erle_) {
            const float d = 0.97f * v;
            v = std::isnan(d) ? min_erle_ : std::max(min_erle_, d);
          }
          if (hold <= 0) hold = 0;
        }
      }
    }
  }
  for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
    // The first and last bins are not measured, so they copy their inner neighbours.
    for (auto* a : {&erle_[ch], &erle_onset_[ch], &erle_unbounded_[ch]}) {
      (*a)[0] = (*a)[1];
      (*a)[SPECTRUM_BINS - 1] = (*a)[SPECTRUM_BINS - 2];
    }
  }
}

// ---------------------------------------------------------------------------------------------
SignalDependentErleEstimator::SignalDependentErleEstimator(const EchoCanceller3Config& config,
                                                           std::size_t channels)
    : num_sections_(std::max<std::size_t>(1, config.erle.num_sections)),
      section_edges_(num_sections_ + 1, 0),
      erle_(channels),
      erle_onset_(channels),
      section_echo_power_(channels, std::vector<Spectrum65>(num_sections_, Spectrum65{})),
      section_erle_(channels, std::vector<Subbands>(num_sections_)),
      reference_erle_(channels),
      correction_(channels, std::vector<Subbands>(num_sections_)),
      update_counts_(channels),
      active_sections_(channels),
      min_erle_(config.erle.min),
      onset_detection_(config.erle.onset_detection) {
  // The headroom is limited to the filter length, so that the unsigned subtraction below cannot
  // wrap.
  const std::size_t n = config.filter.refined.length_blocks;
  const std::size_t h = std::min(n, config.delay.headroom_samples / BLOCK_SIZE);
  // Section sizes: doubling from 2 while enough partitions remain, the rest split evenly.
  std::vector<std::size_t> sizes(num_sections_, 0);
  std::size_t remaining = n - h;
  std::size_t left = num_sections_;
  std::size_t size = 2;
  std::size_t i = 0;
  // Early sections are short and later ones longer. With 12 partitions and 4 sections, 2 go to the
  // first, since 12 exceeds 8; then 10 does not exceed 12, so the rest get 3 each and the last
  // takes the one left over: 2, 3, 3, 4.
  while (left > 1 && remaining > size * left) {
    sizes[i] = size;
    remaining -= size;
    --left;
    size *= 2;
    ++i;
  }
  for (std::size_t j = i; j < num_sections_; ++j) sizes[j] = remaining / left;
  sizes[num_sections_ - 1] += remaining - (remaining / left) * left;

  section_edges_[0] = h;
  std::size_t section = 0;
  std::size_t count = 0;
  // Turns the sizes into start positions: with a headroom of 1 and the sizes 2, 3, 3, 4 the edges
  // become 1, 3, 6, 9 and 13.
  for (std::size_t p = h; p < n && section + 1 < num_sections_; ++p) {
    ++count;
    if (count == sizes[section]) {
      ++section;
      section_edges_[section] = p + 1;
      count = 0;
    }
  }
  // Sections the walk did not reach (too few partitions) start at the end.
  for (std::size_t s = section + 1; s < num_sections_; ++s) section_edges_[s] = n;
  section_edges_[num_sections_] = n;

  for (std::size_t s = 0; s < kSubbands; ++s) {
    for (std::size_t k = kSubbandEdges[s]; k < kSubbandEdges[s + 1]; ++k) subband_of_bin_[k] = s;
    subband_max_erle_[s] = kSubbandEdges[s] < 32 ? config.erle.max_low : config.erle.max_high;
  }
  subband_of_bin_[0] = 0;
  reset();
}

// The section echo powers need no reset, because update recomputes them before reading them.
void SignalDependentErleEstimator::reset() {
  for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
    erle_[ch].fill(min_erle_);
    erle_onset_[ch].fill(min_erle_);
    for (auto& s : section_erle_[ch]) s.fill(min_erle_);
    reference_erle_[ch].fill(min_erle_);
    for (auto& c : correction_[ch]) c.fill(1.0f);
    update_counts_[ch].fill(0);
    active_sections_[ch].fill(0);
  }
}

void SignalDependentErleEstimator::update(const RenderBuffer& render,
                                          std::span<const std::vector<Spectrum65>> responses,
                                          const Spectrum65& x2, std::span<const Spectrum65> y2,
                                          std::span<const Spectrum65> e2,
                                          std::span<const Spectrum65> average_erle,
                                          std::span<const Spectrum65> average_erle_onset,
                                          std::span<const std::uint8_t> converged) {
  const std::size_t S = num_sections_;
  // 1. Cumulative echo power per section.
  const std::size_t channels = std::min(responses.size(), section_echo_power_.size());
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const auto& resp = responses[ch];
    auto& power = section_echo_power_[ch];
    // The offset runs on across section borders, so each filter partition is paired with the
    // render block at its own delay.
    std::int32_t offset = static_cast<std::int32_t>(section_edges_[0]);
    for (std::size_t s = 0; s < S; ++s) {
      Spectrum65 X{}, H{};
      const std::size_t end = std::min(section_edges_[s + 1], resp.size());
      for (std::size_t p = section_edges_[s]; p < end; ++p) {
        const SpectrumSlot& slot = render.spectrum(offset);
        const float r = slot.empty() ? 0.0f : 1.0f / static_cast<float>(slot.size());
        for (const auto& spectrum : slot) {
          for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) X[k] += spectrum[k] * r;
        }
        for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) H[k] += resp[p][k];
        ++offset;
      }
      // Approximates the echo of a section by the product of summed render power and summed filter
      // response, not by a sum of products per partition.
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) power[s][k] = X[k] * H[k];
    }
    for (std::size_t s = 1; s < S; ++s) {
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) power[s][k] += power[s - 1][k];
    }
  }
  // 2. Active sections.
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const auto& power = section_echo_power_[ch];
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      auto& active = active_sections_[ch][k];
      active = 0;
      const float target = 0.9f * power[S - 1][k];
      // Finds the earliest section by which 90 percent of the echo power is reached. Running
      // totals of 50, 92, 98 and 100 give section 1. The totals do not fall from one section to
      // the next, so the search can stop at the first one below the target.
      for (std::size_t s = S; s-- > 0;) {
        if (!(power[s][k] >= target)) break;
        active = s;
      }
    }
  }
  // 3. Correction factors.
  Subbands x2_sub{};
  for (std::size_t s = 0; s < kSubbands; ++s) {
    for (std::size_t k = kSubbandEdges[s]; k < kSubbandEdges[s + 1]; ++k) x2_sub[s] += x2[k];
  }
  const std::size_t conv_channels =
      std::min({y2.size(), e2.size(), converged.size(), section_erle_.size()});
  for (std::size_t ch = 0; ch < conv_channels; ++ch) {
    if (converged[ch] == 0) continue;
    Subbands fresh{};
    std::array<bool, kSubbands> updated{};
    std::array<std::size_t, kSubbands> idx{};
    for (std::size_t s = 0; s < kSubbands; ++s) {
      float es = 0.0f, ys = 0.0f;
      idx[s] = S - 1;
      for (std::size_t k = kSubbandEdges[s]; k < kSubbandEdges[s + 1]; ++k) {
        es += e2[ch][k];
        ys += y2[ch][k];
        // A band uses the lowest section found among its bins, starting from the last one as the
        // upper limit.
        idx[s] = std::min(idx[s], active_sections_[ch][k]);
      }
      if (x2_sub[s] > kMinRenderPowerPerBin && es > 0.0f) {
        fresh[s] = ys / es;
        updated[s] = true;
        // Counted through an unsigned type because signed overflow would be undefined.
        update_counts_[ch][s] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(update_counts_[ch][s]) + 1u);
      }
    }
    const auto smooth = [&](float& v, std::size_t s) {
      // A band without a fresh ratio gets a step of zero and keeps its value, apart from the
      // clamp.
      const float alpha = !updated[s] ? 0.0f : (fresh[s] > v ? 0.05f : 0.1f);
      v = clamp_lo_hi(v + alpha * (fresh[s] - v), min_erle_, subband_max_erle_[s]);
    };
    for (std::size_t s = 0; s < kSubbands; ++s) smooth(section_erle_[ch][idx[s]][s], s);
    for (std::size_t s = 0; s < kSubbands; ++s) smooth(reference_erle_[ch][s], s);
    for (std::size_t s = 0; s < kSubbands; ++s) {
      if (!updated[s] || update_counts_[ch][s] < kCorrectionAfterUpdates) continue;
      float& c = correction_[ch][idx[s]][s];
      // Moves the factor a tenth of the way towards the section value relative to the reference
      // over all sections. With 6 against 4 a factor of 1 becomes 1.05. Both values must be
      // smoothed first, which the two loops above do.
      c += 0.1f * (section_erle_[ch][idx[s]][s] / reference_erle_[ch][s] - c);
    }
  }
  // 4. Output (bin 64 keeps its reset value).
  const std::size_t out_channels =
      std::min({erle_.size(), average_erle.size(), average_erle_onset.size()});
  for (std::size_t ch = 0; ch < out_channels; ++ch) {
    for (std::size_t k = 0; k < SPECTRUM_BINS - 1; ++k) {
      const std::size_t sb = subband_of_bin_[k];
      // Each bin looks up the factor by its own active section, which can lie later than the one
      // its band used for learning.
      const float f = correction_[ch][active_sections_[ch][k]][sb];
      erle_[ch][k] = clamp_lo_hi(average_erle[ch][k] * f, min_erle_, subband_max_erle_[sb]);
      if (onset_detection_) {
        erle_onset_[ch][k] = clamp_lo_hi(average_erle_onset[ch][k] * f, min_erle_, subband_max_erle_[sb]);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
ErleEstimator::ErleEstimator(std::size_t startup_phase_length_blocks, const EchoCanceller3Config& config,
                             std::size_t channels)
    : fullband_(config.erle, channels),
      subband_(config.erle, channels),
      startup_phase_length_blocks_(startup_phase_length_blocks) {
  // With a single section there is nothing to tell apart, so the correction stage is left out.
  if (config.erle.num_sections > 1) signal_dependent_.emplace(config, channels);
  reset(true);
}

// The estimates are always cleared, but only a full reset makes the startup phase run again.
void ErleEstimator::reset(bool full) {
  fullband_.reset();
  subband_.reset();
  if (signal_dependent_) signal_dependent_->reset();
  if (full) blocks_since_reset_ = 0;
}

void ErleEstimator::update(const RenderBuffer& render, std::span<const std::vector<Spectrum65>> responses,
                           const Spectrum65& x2, std::span<const Spectrum65> y2,
                           std::span<const Spectrum65> e2, std::span<const std::uint8_t> converged) {
  ++blocks_since_reset_;
  // With a startup length of 4 the first three calls do nothing and the fourth is the first to
  // update.
  if (blocks_since_reset_ < startup_phase_length_blocks_) return;
  subband_.update(x2, y2, e2, converged);
  if (signal_dependent_) {
    signal_dependent_->update(render, responses, x2, y2, e2, subband_.erle(false), subband_.erle(true),
                              converged);
  }
  fullband_.update(x2, y2, e2, converged);
}

}  // namespace kalmet::aec3
