/*
 * Takes a capture block through the linear stage, then suppresses the echo that remains and fills
 * the gap with comfort noise. EchoCanceller::process_capture chooses either the linear filter
 * output or the raw capture as the near end, estimates the residual echo, updates the noise,
 * derives a gain per bin plus one for the upper bands, and applies them in place. The detectors,
 * the gain limits and the overlap-add all carry state from one block to the next, so blocks must
 * arrive in order and each be processed once. Spectra are powers throughout; gains become
 * amplitudes only at the end of the gain computation.
 */
#include "kalmet_aec3/echo_remover.h"

#include <algorithm>
#include <limits>
#include <cmath>

#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

namespace {
// min/max that return the other operand when one is NaN.
float fmin_nan(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }
float fmax_nan(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }
}  // namespace

// ---------------------------------------------------------------------------------------------
MovingAverage::MovingAverage(std::size_t chunk, std::size_t n)
    : history_(chunk * (n == 0 ? 0 : n - 1), 0.0f),
      chunk_(chunk),
      depth_(n == 0 ? 0 : n - 1),
      scale_(n == 0 ? 1.0f : 1.0f / static_cast<float>(n)) {
  if (chunk == 0) common_audio::fail("chunk size must be non-zero");
  if (n == 0) common_audio::fail("the moving average needs at least one block");
}

// Averages the input with the n-1 blocks stored before it. The history starts at zero, so early
// results are too low: with n 4 and a constant input of 8 the outputs are 2, 4, 6 and 8. The sum
// is taken before the input is stored, because storing first would overwrite the oldest block and
// count the new one twice.
void MovingAverage::average(std::span<const float> input, std::span<float> output) {
  if (input.size() != output.size()) common_audio::fail_equal(input.size(), output.size());
  std::copy(input.begin(), input.end(), output.begin());
  for (std::size_t run = 0; run + chunk_ <= history_.size(); run += chunk_) {
    const std::size_t n = std::min(chunk_, output.size());
    for (std::size_t i = 0; i < n; ++i) output[i] += history_[run + i];
  }
  for (float& v : output) v *= scale_;
  // With n equal to 1 there is no history, and skipping this part also avoids a modulo by zero.
  if (depth_ > 0) {
    if (input.size() != chunk_) common_audio::fail_equal(input.size(), chunk_);
    std::copy(input.begin(), input.end(), history_.begin() + static_cast<std::ptrdiff_t>(chunk_ * position_));
    position_ = (position_ + 1) % depth_;
  }
}

// ---------------------------------------------------------------------------------------------
DominantNearendDetector::DominantNearendDetector(
    const EchoCanceller3Config::Suppressor::DominantNearendDetection& c, std::size_t channels)
    : trigger_counts_(channels, 0), hold_counts_(channels, 0), c_(c) {}

// Compares near-end, echo and noise power summed over bins 1 to 15 for each channel. A run of
// matching blocks starts a hold period, and the overall decision is true while at least one
// channel is holding.
void DominantNearendDetector::update(std::span<const Spectrum65> nearend,
                                     std::span<const Spectrum65> echo,
                                     std::span<const Spectrum65> noise, bool initial_state) {
  nearend_ = false;
  for (std::size_t ch = 0; ch < trigger_counts_.size(); ++ch) {
    float ne = 0, ec = 0, no = 0;
    for (std::size_t k = 1; k < 16; ++k) {
      ne += nearend[ch][k];
      ec += echo[ch][k];
      no += noise[ch][k];
    }
    no *= c_.snr_threshold;
    if ((!initial_state || c_.use_during_initial_phase) && c_.enr_threshold * ne > ec && ne > no) {
      // The count is capped at the threshold, so after triggering, each further matching block
      // renews the hold. With a threshold of 12, one miss drops the count to 11 and a single match
      // is enough to trigger again.
      if (++trigger_counts_[ch] >= c_.trigger_threshold) {
        hold_counts_[ch] = c_.hold_duration;
        trigger_counts_[ch] = c_.trigger_threshold;
      }
    } else {
      trigger_counts_[ch] = std::max(trigger_counts_[ch] - 1, 0);
    }
    // Dominant echo cancels the hold at once, even if it was set a few lines above. The noise sum
    // has already been multiplied by the SNR threshold here.
    if (ec > c_.enr_exit_threshold * ne && ec > no) hold_counts_[ch] = 0;
    // The block that triggers also uses up one count, so a hold duration of 50 reports near end
    // for 49 blocks including that one.
    hold_counts_[ch] = std::max(hold_counts_[ch] - 1, 0);
    nearend_ = nearend_ || hold_counts_[ch] > 0;
  }
}

// ---------------------------------------------------------------------------------------------
SubbandNearendDetector::SubbandNearendDetector(
    const EchoCanceller3Config::Suppressor::SubbandNearendDetection& c, std::size_t channels)
    : c_(c) {
  // Ranges are inclusive; an empty range (high + 1 == low) is allowed and sums to zero.
  const auto check = [](std::size_t low, std::size_t high) {
    // Adding one to high, rather than subtracting from low, keeps the unsigned comparison from
    // wrapping when low is 0.
    if (high >= SPECTRUM_BINS || high + 1 < low) {
      common_audio::fail("suppressor.subband_nearend range beyond the spectrum");
    }
  };
  check(c.subband1_low, c.subband1_high);
  check(c.subband2_low, c.subband2_high);
  inv_width1_ = 1.0f / static_cast<float>(c.subband1_high - c.subband1_low + 1);
  inv_width2_ = 1.0f / static_cast<float>(c.subband2_high - c.subband2_low + 1);
  averagers_.reserve(channels);
  for (std::size_t ch = 0; ch < channels; ++ch) averagers_.emplace_back(SPECTRUM_BINS, c.average_blocks);
}

// Uses only the near end, smoothed over time, and the current noise; echo and initial state are
// accepted so that both detectors can be called in the same way.
void SubbandNearendDetector::update(std::span<const Spectrum65> nearend,
                                    std::span<const Spectrum65> /*echo*/,
                                    std::span<const Spectrum65> noise, bool /*initial_state*/) {
  nearend_ = false;
  const auto range_sum = [](const Spectrum65& s, std::size_t low, std::size_t high) {
    float acc = -0.0f;
    for (std::size_t k = low; k <= high; ++k) acc += s[k];
    return acc;
  };
  for (std::size_t ch = 0; ch < averagers_.size(); ++ch) {
    Spectrum65 averaged;
    // Every averager sees every block, also once the decision is made.
    averagers_[ch].average(nearend[ch], averaged);
    if (nearend_) continue;
    const float noise1 = range_sum(noise[ch], c_.subband1_low, c_.subband1_high) * inv_width1_;
    const float ne1 = range_sum(averaged, c_.subband1_low, c_.subband1_high) * inv_width1_;
    const float ne2 = range_sum(averaged, c_.subband2_low, c_.subband2_high) * inv_width2_;
    // Near end is reported when the first band is weak compared with the second yet still stands
    // above the noise in the first band. One channel that meets both conditions decides for all.
    nearend_ = ne1 < c_.nearend_threshold * ne2 && ne1 > c_.snr_threshold * noise1;
  }
}

// ---------------------------------------------------------------------------------------------
NearendDetector::NearendDetector(const EchoCanceller3Config::Suppressor& c, std::size_t channels)
    : impl_(c.use_subband_nearend_detection
                ? std::variant<DominantNearendDetector, SubbandNearendDetector>(
                      std::in_place_type<SubbandNearendDetector>, c.subband_nearend, channels)
                : std::variant<DominantNearendDetector, SubbandNearendDetector>(
                      std::in_place_type<DominantNearendDetector>, c.dominant_nearend, channels)) {}

// The detector type is fixed at construction, and the visitor forwards to whichever one is held
// without a virtual call.
void NearendDetector::update(std::span<const Spectrum65> nearend, std::span<const Spectrum65> echo,
                             std::span<const Spectrum65> noise, bool initial_state) {
  std::visit([&](auto& d) { d.update(nearend, echo, noise, initial_state); }, impl_);
}

bool NearendDetector::is_nearend() const {
  return std::visit([](const auto& d) { return d.is_nearend(); }, impl_);
}

// ---------------------------------------------------------------------------------------------
const std::array<float, 32>& ComfortNoiseGenerator::phase_table() {
  // One period of a sine with amplitude sqrt(2) in 32 steps. The nine values cover the first
  // quarter, entries 9 to 15 mirror entries 7 to 1, and the second half is the first negated.
  // Entry i + 8 is therefore the matching cosine, and the squares of such a pair add up to 2.
  static const std::array<float, 32> table = [] {
    const std::array<float, 9> q = {0.0f,     0.2758994f, 0.5411961f, 0.785695f, 1.0f,
                                    1.175876f, 1.306563f, 1.38704f,   1.414214f};
    std::array<float, 32> t{};
    for (int i = 0; i <= 8; ++i) t[i] = q[i];
    for (int i = 9; i <= 15; ++i) t[i] = q[16 - i];
    for (int i = 0; i < 16; ++i) t[16 + i] = -t[i];
    return t;
  }();
  return table;
}

// The main noise estimate starts very high so that it can fall to the true minimum, while the
// initial one starts at zero and creeps up. The floor is a power: a setting of -90.30899 dBFS
// gives 64, and 10 dB more gives 640.
ComfortNoiseGenerator::ComfortNoiseGenerator(const EchoCanceller3Config& config,
                                             simd::SimdBackend /*backend*/,
                                             std::size_t channels)
    : smoothed_capture_(channels, Spectrum65{}),
      noise_(channels, [] { Spectrum65 s; s.fill(1000000.0f); return s; }()),
      initial_noise_(std::vector<Spectrum65>(channels, Spectrum65{})),
      noise_floor_(64.0f * std::pow(10.0f, (config.comfort_noise.noise_floor_dbfs + 90.30899f) * 0.1f)) {}

// Updates the noise estimate, then draws random-phase noise with that spectrum for the lower band
// and flat noise for the upper bands. A saturated capture block freezes the estimates, but noise
// is still produced from the old ones.
void ComfortNoiseGenerator::compute(bool saturated, std::span<const Spectrum65> capture,
                                    std::span<FftData> lower, std::span<FftData> upper) {
  if (!saturated) {
    const std::size_t n = std::min(capture.size(), smoothed_capture_.size());
    for (std::size_t ch = 0; ch < n; ++ch) {
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
        smoothed_capture_[ch][k] += (capture[ch][k] - smoothed_capture_[ch][k]) * 0.1f;
      }
    }
    if (block_counter_ > 50) {
      for (std::size_t ch = 0; ch < noise_.size(); ++ch) {
        for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
          const float s = smoothed_capture_[ch][k];
          const float nn = noise_[ch][k];
          // Follows minima: a drop is taken over by 90 percent at once, while a rise is limited to
          // 0.02 percent per block. From 1000, a smoothed value of 500 gives about 550, and one of
          // 2000 gives just 1000.2.
          noise_[ch][k] = s < nn ? (nn * 0.1f + s * 0.9f) * 1.0002f : nn * 1.0002f;
        }
      }
    }
    if (initial_noise_) {
      // The counter advances only while the initial estimate exists, so it stops at 1000 when that
      // estimate is released and cannot overflow.
      if (++block_counter_ >= 1000) {
        initial_noise_.reset();
      } else {
        for (std::size_t ch = 0; ch < noise_.size(); ++ch) {
          for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
            float& i = (*initial_noise_)[ch][k];
            const float nn = noise_[ch][k];
            // Climbs towards the main estimate by 0.1 percent of the gap per block, but follows it
            // down immediately. This keeps the early noise low while the main estimate is still
            // coming down from its high start.
            i = i < nn ? i + (nn - i) * 0.001f : nn;
          }
        }
      }
    }
    for (auto& s : noise_) for (float& v : s) v = std::max(v, noise_floor_);
    if (initial_noise_) for (auto& s : *initial_noise_) for (float& v : s) v = std::max(v, noise_floor_);
  }
  for (std::size_t b = 1; b < 64; ++b) {
    // A linear congruential generator kept to 31 bits; the shift leaves its top five bits, an
    // index from 0 to 31. The second index is a quarter period ahead, which gives the other part
    // of a complex value of constant magnitude. The same phases serve all channels of the block.
    seed_ = (seed_ * 69069u + 1u) & 0x7fffffffu;
    idx_[b] = static_cast<int>(seed_ >> 26);
    idx2_[b] = (idx_[b] + 8) % 32;
  }
  const auto& table = phase_table();
  const std::size_t outs = std::min(lower.size(), upper.size());
  if (outs > noise_.size()) common_audio::fail("comfort noise requested for more channels than estimated");
  for (std::size_t ch = 0; ch < outs; ++ch) {
    const Spectrum65& n2 = initial_noise_ ? (*initial_noise_)[ch] : noise_[ch];
    Spectrum65 nmag;
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) nmag[k] = std::sqrt(n2[k]);
    float level = 0.0f;
    for (std::size_t k = 32; k < SPECTRUM_BINS; ++k) level += nmag[k];
    // The factor is 1/33, which makes this the mean magnitude of bins 32 to 64. The upper bands
    // have no spectrum of their own here, so they get this flat level.
    level *= 0.030303031f;
    lower[ch].re[0] = lower[ch].re[64] = upper[ch].re[0] = upper[ch].re[64] = 0.0f;
    for (std::size_t b = 1; b < 64; ++b) {
      const float x = table[idx_[b]], y = table[idx2_[b]];
      lower[ch].re[b] = nmag[b] * x;
      lower[ch].im[b] = nmag[b] * y;
      upper[ch].re[b] = level * x;
      upper[ch].im[b] = level * y;
    }
  }
}

// ---------------------------------------------------------------------------------------------
SuppressionGain::GainTuning SuppressionGain::make_tuning(
    const EchoCanceller3Config& config, const EchoCanceller3Config::Suppressor::Tuning& t) {
  GainTuning g{t.max_inc_factor, t.max_dec_factor_lf, {}, {}, {}};
  const int L = config.suppressor.last_lf_band, H = config.suppressor.first_hf_band;
  for (int k = 0; k < static_cast<int>(SPECTRUM_BINS); ++k) {
    float a = 0.0f;
    // The weight runs from the low-frequency mask to the high-frequency mask. With L 5 and H 8,
    // bins 5, 6, 7 and 8 get 0, 1/3, 2/3 and 1. If H equals L the middle case is never reached, so
    // there is no division by zero.
    if (k <= L) a = 0.0f;
    else if (k < H) a = static_cast<float>(k - L) / static_cast<float>(H - L);
    else a = 1.0f;
    g.enr_transparent[k] = t.mask_lf.enr_transparent * (1 - a) + t.mask_hf.enr_transparent * a;
    g.enr_suppress[k] = t.mask_lf.enr_suppress * (1 - a) + t.mask_hf.enr_suppress * a;
    g.emr_transparent[k] = t.mask_lf.emr_transparent * (1 - a) + t.mask_hf.emr_transparent * a;
  }
  return g;
}

SuppressionGain::SuppressionGain(const EchoCanceller3Config& config, std::size_t channels)
    : config_(config),
      prev_nearend_(channels, Spectrum65{}),
      prev_echo_(channels, Spectrum65{}),
      detector_(config.suppressor, channels),
      nearend_tuning_(make_tuning(config, config.suppressor.nearend_tuning)),
      normal_tuning_(make_tuning(config, config.suppressor.normal_tuning)) {
  // A value of -1 is allowed and switches the low-frequency smoothing loop off.
  if (config.suppressor.last_lf_smoothing_band >= static_cast<int>(SPECTRUM_BINS) ||
      config.suppressor.last_lf_smoothing_band < -1) {
    common_audio::fail("suppressor.last_lf_smoothing_band out of range");
  }
  const auto& hf = config.suppressor.hf_limit;
  if (hf.bands_in_limiting_gain > 0 &&
      (hf.limiting_gain_band < 0 ||
       hf.limiting_gain_band + hf.bands_in_limiting_gain > static_cast<int>(SPECTRUM_BINS))) {
    common_audio::fail("suppressor.hf_limit range beyond the spectrum");
  }
  nearend_averagers_.reserve(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    nearend_averagers_.emplace_back(SPECTRUM_BINS, config.suppressor.nearend_average_blocks);
  }
  prev_gain_.fill(1.0f);
}

// Computes the gain as a power ratio for each bin, takes the smallest over the capture channels,
// then limits the high bins and converts to amplitude. The detector has to run first, because it
// selects the tuning and later decides whether the upper limits apply.
void SuppressionGain::get_gain(const Inputs& in, Spectrum65& low_band_gain, float& high_bands_gain) {
  const auto& sc = config_.suppressor;
  detector_.update(in.nearend,
                   sc.dominant_nearend.use_unbounded_echo_spectrum ? in.residual_echo_unbounded
                                                                   : in.residual_echo,
                   in.comfort_noise, in_initial_state_);
  // Low-noise render detection.
  bool low_noise = false;
  if (in.render != nullptr) {
    float sum = 0.0f, peak = 0.0f;
    for (std::size_t ch = 0; ch < in.render->num_channels(); ++ch) {
      for (float x : in.render->view(0, ch)) {
        sum += x * x;
        peak = fmax_nan(peak, x * x);
      }
    }
    // The test uses the average from before this block, so a sudden loud block cannot raise the
    // limit it is measured against. With an average of 100000, squared samples must stay below
    // 300000.
    low_noise = render_power_average_ < 160000.0f && peak < 3.0f * render_power_average_;
    render_power_average_ = (sum / static_cast<float>(std::max<std::size_t>(1, in.render->num_channels()))) * 0.1f +
                            0.9f * render_power_average_;
  }
  low_band_gain.fill(1.0f);
  const GainTuning& T = detector_.is_nearend() ? nearend_tuning_ : normal_tuning_;
  Spectrum65 max_gain;
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    // The gain may grow only by a factor per block: from 0.1 with a factor of 2 it reaches at most
    // 0.2. The floor lets a gain of zero recover, since multiplying alone would keep it there.
    max_gain[k] = fmin_nan(fmax_nan(prev_gain_[k] * T.max_increase, sc.floor_first_increase), 1.0f);
  }
  const auto& ea = config_.echo_audibility;
  for (std::size_t c = 0; c < prev_nearend_.size(); ++c) {
    Spectrum65 nearend, weighted, min_gain;
    nearend_averagers_[c].average(in.nearend[c], nearend);
    const Spectrum65& R = in.residual_echo[c];
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      const float th = k < 3 ? ea.threshold_lf : (k < 7 ? ea.threshold_mf : ea.threshold_hf);
      const float t = th * ea.floor_power;
      const float n = 1.0f / (t - ea.floor_power);
      // Residual echo near the audibility limit is counted less, and at or below the floor power
      // not at all. With a threshold of 10 and a floor power of 128, t is 1280; an echo of 704
      // gives d 0.5, a weight of 0.75 and a result of 528.
      if (R[k] < t) {
        const float d = (t - R[k]) * n;
        weighted[k] = R[k] * fmax_nan(1.0f - d * d, 0.0f);
      } else {
        weighted[k] = R[k];
      }
    }
    // With saturated echo the lower limit is dropped, so the gain may go all the way to zero.
    if (in.saturated_echo) {
      min_gain.fill(0.0f);
    } else {
      const float p = low_noise ? ea.low_render_limit : ea.normal_render_limit;
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
        // The gain need not go lower than what brings the weighted echo down to the limit p: with
        // p 64 and an echo of 640 it is 0.1. No echo means no reduction.
        min_gain[k] = weighted[k] > 0.0f ? fmin_nan(p / weighted[k], 1.0f) : 1.0f;
      }
      if (!in_initial_state_ || sc.lf_smoothing_during_initial_phase) {
        for (int k = 0; k <= sc.last_lf_smoothing_band; ++k) {
          // Keeps low bins from dropping too fast after a block in which near end exceeded echo;
          // the lowest bins get this protection regardless.
          if (prev_nearend_[c][k] > prev_echo_[c][k] || k <= sc.last_permanent_lf_smoothing_band) {
            min_gain[k] = fmin_nan(fmax_nan(min_gain[k], prev_gain_[k] * T.max_decrease_lf), 1.0f);
          }
        }
      }
    }
    const Spectrum65& M = in.comfort_noise[0];
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      // Adding 1 keeps the ratio finite when the near end is silent.
      const float enr = weighted[k] / (nearend[k] + 1.0f);
      float g = 1.0f;
      if (enr > T.enr_transparent[k]) {
        const float emr = weighted[k] / (M[k] + 1.0f);
        if (emr > T.emr_transparent[k]) {
          // Fades from 1 at the transparent ratio to 0 at the suppress ratio, but not below what
          // already hides the echo under the noise. With limits of 0.3 and 0.4, a ratio of 0.35
          // gives 0.5.
          g = fmax_nan((T.enr_suppress[k] - enr) / (T.enr_suppress[k] - T.enr_transparent[k]),
                       T.emr_transparent[k] / emr);
        }
      }
      // The order matters: the upper limit comes first, so where the two conflict the lower limit
      // wins. A maximum of 0.2 and a minimum of 0.3 give 0.3.
      g = fmax_nan(fmin_nan(g, max_gain[k]), min_gain[k]);
      low_band_gain[k] = fmin_nan(low_band_gain[k], g);
    }
    prev_nearend_[c] = nearend;
    prev_echo_[c] = weighted;
  }
  low_band_gain[0] = low_band_gain[1] = fmin_nan(low_band_gain[1], low_band_gain[2]);
  if (sc.conservative_hf_suppression || in.clock_drift || !detector_.is_nearend()) {
    const int b = sc.hf_limit.limiting_gain_band, n = sc.hf_limit.bands_in_limiting_gain;
    if (n > 0) {
      float u = 1.0f;
      for (int k = b; k < b + n; ++k) u = fmin_nan(u, low_band_gain[k]);
      // Every bin above the limiting band is held to the smallest gain found in the n bins
      // starting at that band.
      for (int k = b + 1; k < static_cast<int>(SPECTRUM_BINS); ++k) {
        low_band_gain[k] = fmin_nan(low_band_gain[k], u);
      }
    }
    low_band_gain[64] = low_band_gain[63];
    if (sc.conservative_hf_suppression) {
      float v = 0.0f;
      // Averages the nine bins 20 to 28 and uses the mean as a ceiling for everything above them.
      for (std::size_t k = 20; k <= 28; ++k) v += low_band_gain[k];
      v *= 0.11111111f;
      for (std::size_t k = 29; k < SPECTRUM_BINS; ++k) low_band_gain[k] = fmin_nan(low_band_gain[k], v);
    }
  }
  // Saved before the square root because the rise and fall limits of the next block work on power
  // gains; a stored power gain of 0.25 leaves here as an amplitude of 0.5.
  prev_gain_ = low_band_gain;
  for (float& g : low_band_gain) g = std::sqrt(g);

  // Upper bands.
  if (in.render == nullptr || in.render->num_bands() == 1) {
    high_bands_gain = 1.0f;
    return;
  }
  if (in.narrow_peak_band && *in.narrow_peak_band > 55) {
    high_bands_gain = 0.001f;
    return;
  }
  float low = 1.0f;
  bool first = true;
  for (std::size_t k = 32; k < SPECTRUM_BINS; ++k) {
    low = first ? low_band_gain[k] : fmin_nan(low, low_band_gain[k]);
    first = false;
  }
  if (in.saturated_echo) {
    high_bands_gain = fmin_nan(low, 0.001f);
    return;
  }
  // The loudest band-0 block and the loudest upper-band block over the render channels.
  float e_low = 0.0f, e_high = 0.0f;
  for (std::size_t ch = 0; ch < in.render->num_channels(); ++ch) {
    float s = 0.0f;
    for (float x : in.render->view(0, ch)) s += x * x;
    e_low = fmax_nan(e_low, s);
  }
  for (std::size_t b = 1; b < in.render->num_bands(); ++b) {
    for (std::size_t ch = 0; ch < in.render->num_channels(); ++ch) {
      float h = 0.0f;
      for (float x : in.render->view(b, ch)) h += x * x;
      e_high = fmax_nan(e_high, h);
    }
  }
  float howl = 1.0f;
  // Acts when the upper bands carry at least as much energy as the lower band and exceed the
  // activation level. Energies of 1 million below and 4 million above give a ratio of 0.5, times
  // the configured gain.
  if (!(fmax_nan(e_low, 64.0f * sc.high_bands.anti_howling_activation_threshold) > e_high)) {
    howl = std::sqrt(e_low / e_high) * sc.high_bands.anti_howling_gain;
  }
  float bound = 1.0f;
  if (!detector_.is_nearend()) {
    for (std::size_t c = 0; c < prev_nearend_.size(); ++c) {
      float es = 0.0f, ns = 0.0f;
      for (std::size_t k = 1; k < 16; ++k) {
        es += in.echo[c][k];
        ns += in.comfort_noise[c][k];
      }
      // Outside near-end periods, one channel whose echo stands clear of its noise is enough to
      // cap the upper-band gain.
      if (es > ns * sc.high_bands.enr_threshold) {
        bound = sc.high_bands.max_gain_during_echo;
        break;
      }
    }
  }
  high_bands_gain = fmin_nan(fmin_nan(low, howl), bound);
}

// ---------------------------------------------------------------------------------------------
SuppressionFilter::SuppressionFilter(std::size_t num_bands, std::size_t channels)
    : e_output_old_(num_bands, std::vector<std::array<float, BLOCK_SIZE>>(channels, std::array<float, BLOCK_SIZE>{})),
      channels_(channels) {}

// Applies the gains, adds comfort noise and rebuilds the time signal in the block, channel by
// channel. Each channel's output half from the previous call is needed here, so skipping a block
// breaks the overlap.
void SuppressionFilter::apply_gain(std::span<const FftData> cn, std::span<const FftData> cn_high,
                                   const Spectrum65& G, float h, std::span<const FftData> to_suppress,
                                   Block& block) {
  Spectrum65 gn;
  // Noise fills what the gain removes, so that the squares add up to one: a gain of 0.8 brings in
  // noise at 0.6, and a gain of 1 brings in none.
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) gn[k] = std::sqrt(std::max(0.0f, 1.0f - G[k] * G[k]));
  const float u = std::sqrt(std::max(0.0f, 1.0f - h * h)) * 0.4f * 0.015625f;
  const auto& w = sqrt_hanning_window_128();
  FftData work;
  std::array<float, FFT_LENGTH> x;
  const std::size_t bands = std::min(block.num_bands(), e_output_old_.size());
  for (std::size_t ch = 0; ch < channels_; ++ch) {
    work = to_suppress[ch];
    work.im[0] = work.im[64] = 0.0f;
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      work.re[k] = work.re[k] * G[k] + cn[ch].re[k] * gn[k];
      work.im[k] = work.im[k] * G[k] + cn[ch].im[k] * gn[k];
    }
    fft_.ifft(work, x);
    auto out = block.view_mut(0, ch);
    auto& old0 = e_output_old_[0][ch];
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
      // Overlap-add: the new first half fades in while the stored second half fades out. The
      // factor 1/64 undoes the scaling of the inverse transform.
      out[i] = (x[i] * w[i] + old0[i] * w[BLOCK_SIZE + i]) * 0.015625f;
    }
    // The second half is stored without its window, which is applied when the next block uses it.
    std::copy(x.begin() + BLOCK_SIZE, x.end(), old0.begin());
    if (bands > 1) {
      for (std::size_t b = 1; b < bands; ++b) {
        for (float& v : block.view_mut(b, ch)) v *= h;
      }
      fft_.ifft(cn_high[ch], x);
      auto b1 = block.view_mut(1, ch);
      for (std::size_t i = 0; i < BLOCK_SIZE; ++i) b1[i] += x[i] * u;
      for (std::size_t b = 1; b < bands; ++b) {
        auto v = block.view_mut(b, ch);
        // Swapping delays the upper bands by one block so that they line up with the overlap-added
        // lower band. Gain and noise are applied before the swap, so the stored samples are
        // already finished.
        std::swap_ranges(v.begin(), v.end(), e_output_old_[b][ch].begin());
      }
    }
    for (std::size_t b = 0; b < block.num_bands(); ++b) {
      for (float& v : block.view_mut(b, ch)) {
        if (v < -32768.0f) v = -32768.0f;
        else if (v > 32767.0f) v = 32767.0f;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
EchoCanceller::EchoCanceller(const EchoCanceller3Config& config, std::size_t sample_rate_hz,
                             std::size_t num_render_channels, std::size_t num_capture_channels,
                             simd::SimdBackend backend)
    : config_(config),
      stage_(config, sample_rate_hz, num_render_channels, num_capture_channels, backend),
      suppression_gain_(config, num_capture_channels),
      cng_(config, backend, num_capture_channels),
      filter_(num_bands_for_rate(sample_rate_hz), num_capture_channels),
      residual_echo_estimator_(config, num_render_channels),
      channels_(num_capture_channels),
      comfort_noise_(num_capture_channels),
      comfort_noise_high_(num_capture_channels),
      e2_(num_capture_channels, Spectrum65{}),
      r2_(num_capture_channels, Spectrum65{}),
      r2_unbounded_(num_capture_channels, Spectrum65{}) {}

// Returns false without touching the suppressor when the linear stage does not accept the block.
// Otherwise it runs the suppression steps in a fixed order, each using the results of the one
// before.
bool EchoCanceller::process_capture(bool gain_change, bool saturated, Block* linear_output,
                                    Block& capture) {
  if (!stage_.process_capture(gain_change, saturated, capture, linear_output)) return false;
  const EchoPathVariability v = stage_.last_variability();
  // A new delay restarts the suppressor's initial state; leaving the canceller's initial state
  // ends it (both in the same block: the exit wins, as it comes later in the block).
  if (v.delay_change != DelayAdjustment::None) suppression_gain_.set_initial_state(true);
  if (stage_.exited_initial_state()) suppression_gain_.set_initial_state(false);

  const AecState& state = stage_.state();
  const RenderBuffer render = stage_.render_delay_buffer().render_buffer();
  const bool usable = state.usable_linear_estimate();
  const auto y2 = stage_.capture_power();
  const auto s2_linear = stage_.linear_echo_power();
  const auto e2 = stage_.linear_output_power();
  // A private copy, because the values are lowered further down.
  std::copy(e2.begin(), e2.end(), e2_.begin());
  // Cleared first so that a block that skips suppression does not keep the gains of an earlier
  // one.
  gain_.fill(0.0f);
  high_bands_gain_ = 0.0f;
  if (!capture_output_used_) {
    // Keep the noise estimate running; the block leaves as it came in.
    cng_.compute(state.saturated_capture(), usable ? std::span<const Spectrum65>(e2_) : y2,
                 comfort_noise_, comfort_noise_high_);
    return true;
  }
  // The near-end decision passed here is still the one from the previous block, since get_gain
  // updates it later and needs this residual echo as input.
  residual_echo_estimator_.estimate(state, render, s2_linear, y2, suppression_gain_.is_dominant_nearend(),
                                    r2_, r2_unbounded_);
  if (usable) {
    for (std::size_t ch = 0; ch < channels_; ++ch) {
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
        if (y2[ch][k] < e2_[ch][k]) e2_[ch][k] = y2[ch][k];  // a NaN in y2 leaves e2
      }
    }
  }
  const std::span<const Spectrum65> nearend = usable ? std::span<const Spectrum65>(e2_) : y2;
  const std::span<const Spectrum65> echo = usable ? s2_linear : std::span<const Spectrum65>(r2_);
  // Must come before get_gain, which reads the updated noise spectrum, and after the limiting of
  // e2_, which the near-end view refers to.
  cng_.compute(state.saturated_capture(), nearend, comfort_noise_, comfort_noise_high_);
  SuppressionGain::Inputs in;
  in.nearend = nearend;
  in.echo = echo;
  in.residual_echo = r2_;
  in.residual_echo_unbounded = r2_unbounded_;
  in.comfort_noise = cng_.noise();
  in.narrow_peak_band = stage_.analyzer().narrow_peak_band();
  in.saturated_echo = state.saturated_echo();
  in.render = &render.block(0);
  in.clock_drift = config_.echo_removal_control.has_clock_drift || v.clock_drift;
  suppression_gain_.get_gain(in, gain_, high_bands_gain_);
  // The spectrum filtered here must be the same choice as the near-end power above, otherwise the
  // gains would describe a different signal.
  filter_.apply_gain(comfort_noise_, comfort_noise_high_, gain_, high_bands_gain_,
                     usable ? stage_.linear_output_spectrum() : stage_.capture_spectrum(), capture);
  return true;
}

// ---------------------------------------------------------------------------------------------
}  // namespace kalmet::aec3
