/*
 * Turns each frame's SNRs and spectra into a speech probability per frequency bin. Every update
 * first smooths three features (likelihood ratio, flatness, spectral difference) and counts them
 * in histograms. When the 500-frame counter runs out, the histograms are turned into new
 * thresholds and weights and emptied. The features are then compared with those thresholds to move
 * a slowly changing prior, which is combined with each bin's own smoothed log likelihood ratio.
 */
#include "kalmet_ns/speech_probability.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kalmet::ns {

namespace {

constexpr float kOneBy129 = 0.007751938f;
constexpr float kOneBy500 = 0.002f;

// Lower bound first, then the upper one; NaN passes through.
float clamp_lo_hi(float x, float lo, float hi) {
  const float y = x < lo ? lo : x;
  return y > hi ? hi : y;
}

float centre(std::size_t i, float width) { return (static_cast<float>(i) + 0.5f) * width; }

struct Peak {
  std::int32_t count = 0;
  float position = 0.0f;
};

// The two largest peaks in one ascending pass, merged when they are close and comparable.
Peak main_peak(const std::array<std::int32_t, kHistogramBins>& h, float width, float merge_distance) {
  // An empty histogram leaves both peaks at count 0 and position 0, because a bin must beat the
  // stored count strictly. On a tie the lower bin stays first.
  Peak first, second;
  for (std::size_t i = 0; i < kHistogramBins; ++i) {
    const Peak p{h[i], centre(i, width)};
    if (p.count > first.count) {
      second = first;
      first = p;
    } else if (p.count > second.count) {
      second = p;
    }
  }
  // With flatness counts of 200 in bin 12 and 150 in bin 13, the centres 0.625 and 0.675 are 0.05
  // apart and 150 > 100, so the result is count 350 at 0.65.
  if (std::fabs(second.position - first.position) < merge_distance &&
      static_cast<float>(second.count) > 0.5f * static_cast<float>(first.count)) {
    first.count += second.count;
    first.position = (second.position + first.position) * 0.5f;
  }
  return first;
}

}  // namespace

// Read as an integer, a positive float holds its biased exponent above 23 mantissa bits, so
// scaling by 2^-23 gives exponent plus 127 plus a linear fraction. For 1.0 that is 127 -
// 126.942696 = 0.0573. Zero gives about -126.94 rather than minus infinity.
float fast_log2(float x) {
  const float bits = static_cast<float>(std::bit_cast<std::uint32_t>(x));
  return bits * 1.1920929e-07f + -126.942696f;
}

float exp_approx(float x) { return std::exp2f((x * 0.4342945f) * 3.3073044f); }

float pow_approx(float base, float exponent) { return std::exp2f(fast_log2(base) * exponent); }

void Histograms::clear() {
  lrt.fill(0);
  spectral_flatness.fill(0);
  spectral_diff.fill(0);
}

void PriorSignalModel::update(const Histograms& h) {
  float avg = 0.0f, avg_sq = 0.0f, low_mean = 0.0f;
  std::int32_t low_count = 0;
  for (std::size_t i = 0; i < kHistogramBins; ++i) {
    const float c = centre(i, 0.1f);
    const float count = static_cast<float>(h.lrt[i]);
    avg += count * c;
    avg_sq += c * (count * c);
  }
  for (std::size_t i = 0; i < 10; ++i) {
    low_count += h.lrt[i];
    low_mean += static_cast<float>(h.lrt[i]) * centre(i, 0.1f);
  }
  // With no counts in the ten lowest bins the mean stays 0 instead of dividing by zero.
  if (low_count > 0) low_mean /= static_cast<float>(low_count);
  // Mean square minus mean times low-bin mean. With 200 counts at 0.35 and 300 at 5.05 it is 15.35
  // - 3.17 * 0.35, about 14.24, so the threshold becomes 1.2 * 0.35 = 0.42.
  const float fluctuation = avg_sq * kOneBy500 - (avg * kOneBy500) * low_mean;
  lrt_threshold = fluctuation < 0.05f ? 1.0f : clamp_lo_hi(1.2f * low_mean, 0.2f, 1.0f);

  const Peak flat = main_peak(h.spectral_flatness, 0.05f, 0.1f);
  const Peak diff = main_peak(h.spectral_diff, 0.1f, 0.2f);
  const bool use_flatness = flat.count >= 150 && flat.position >= 0.6f;
  const bool use_difference = diff.count >= 150 && fluctuation >= 0.05f;
  // Set even when the difference feature is off, whereas the flatness threshold keeps its old
  // value while its feature is unused.
  template_diff_threshold = clamp_lo_hi(1.2f * diff.position, 0.16f, 1.0f);
  // The LRT always takes part, so the weight is 1, 1/2 or 1/3 and the weights in use add up to 1.
  // This keeps the combined indicator between 0 and 1.
  const float weight = 1.0f / static_cast<float>(int(use_flatness) + 1 + int(use_difference));
  lrt_weighting = weight;
  if (use_flatness) {
    flatness_threshold = clamp_lo_hi(0.9f * flat.position, 0.1f, 0.95f);
    flatness_weighting = weight;
  } else {
    flatness_weighting = 0.0f;
  }
  difference_weighting = use_difference ? weight : 0.0f;
}

void SpeechProbabilityEstimator::update_features(const Spectrum& prior_snr, const Spectrum& post_snr,
                                                 const Spectrum& conservative_noise, const Spectrum& s,
                                                 float spectral_sum, float signal_energy) {
  // Spectral flatness: geometric over arithmetic mean of bins 1..128.
  bool zero_bin = false;
  for (std::size_t k = 1; k < kBins; ++k) zero_bin = zero_bin || s[k] == 0.0f;
  // One zero bin makes the geometric mean 0, so the feature decays 30 % towards 0 without taking a
  // logarithm.
  if (zero_bin) {
    spectral_flatness_ = spectral_flatness_ + (-0.3f * spectral_flatness_);
  } else {
    float sum_log = 0.0f;
    for (std::size_t k = 1; k < kBins; ++k) sum_log += fast_ln(s[k]);
    const float num = std::exp2f(((sum_log * kOneBy129) * 0.4342945f) * 3.3073044f);
    // Bin 0 is left out of the logarithms, so it is subtracted here too; spectral_sum must
    // therefore cover all bins of s.
    const float den = (spectral_sum - s[0]) * kOneBy129;
    spectral_flatness_ += (num / den - spectral_flatness_) * 0.3f;
  }

  // Spectral difference: the part of the signal's variance the conservative noise does not explain.
  float noise_sum = 0.0f;
  for (std::size_t k = 0; k < kBins; ++k) noise_sum += conservative_noise[k];
  const float avg_noise = noise_sum * kOneBy129;
  const float avg_signal = spectral_sum * kOneBy129;
  float var_s = 0.0f, var_n = 0.0f, cov = 0.0f;
  for (std::size_t k = 0; k < kBins; ++k) {
    const float ds = s[k] - avg_signal;
    const float dn = conservative_noise[k] - avg_noise;
    var_s += ds * ds;
    var_n += dn * dn;
    cov += ds * dn;
  }
  var_s *= kOneBy129;
  var_n *= kOneBy129;
  cov *= kOneBy129;
  // The small constants keep both divisions defined when the noise spectrum is flat or the
  // normalization is 0.
  const float diff = (var_s - cov * cov / (var_n + 0.0001f)) / (diff_normalization_ + 0.0001f);
  spectral_diff_ += (diff - spectral_diff_) * 0.3f;

  signal_energy_sum_ += signal_energy;
  // The model must read the histograms before they are cleared. The frame that triggers this is
  // not counted in them, but its energy is already in the sum divided by 500.
  if (--histogram_analysis_counter_ <= 0) {
    model_.update(histograms_);
    histograms_.clear();
    diff_normalization_ = (signal_energy_sum_ / 500.0f + diff_normalization_) * 0.5f;
    signal_energy_sum_ = 0.0f;
    histogram_analysis_counter_ = 500;
  } else {
    // The LRT counted is the previous frame's; the other two are this frame's.
    if (lrt_ >= 0.0f && lrt_ < 100.0f) ++histograms_.lrt[static_cast<std::size_t>(lrt_ * 10.0f)];
    // The limits keep the index below 1000 and NaN fails the comparison. The factors 20 and 10 are
    // the inverse of the bin widths 0.05 and 0.1 used by the model: 0.625 * 20 falls in bin 12,
    // centred at 0.625.
    if (spectral_flatness_ >= 0.0f && spectral_flatness_ < 50.0f) {
      ++histograms_.spectral_flatness[static_cast<std::size_t>(spectral_flatness_ * 20.0f)];
    }
    if (spectral_diff_ >= 0.0f && spectral_diff_ < 100.0f) {
      ++histograms_.spectral_diff[static_cast<std::size_t>(spectral_diff_ * 10.0f)];
    }
  }

  float lrt_sum = 0.0f;
  for (std::size_t k = 0; k < kBins; ++k) {
    const float t = 2.0f * prior_snr[k];
    // With both SNRs at 0 this gives -0.6931 * 0.0573, about -0.04, not 0, because fast_log2(1) is
    // slightly positive.
    const float v = fast_log2(t + 1.0f) * (-0.6931472f) + (1.0f + post_snr[k]) * (t / ((t + 1.0f) + 0.0001f));
    avg_log_lrt_[k] += (v - avg_log_lrt_[k]) * 0.5f;
    lrt_sum += avg_log_lrt_[k];
  }
  lrt_ = lrt_sum * kOneBy129;
}

void SpeechProbabilityEstimator::update(const Spectrum& prior_snr, const Spectrum& post_snr,
                                        const Spectrum& conservative_noise, const Spectrum& signal_spectrum,
                                        std::int32_t n, float spectral_sum, float signal_energy) {
  // Must come before update_features, which divides the spectral difference by this value.
  if (n <= 199) {  // the running mean over the first 200 frames
    diff_normalization_ = (diff_normalization_ * static_cast<float>(n) + signal_energy) / static_cast<float>(n + 1);
  }
  update_features(prior_snr, post_snr, conservative_noise, signal_spectrum, spectral_sum, signal_energy);

  // The slope is twice as steep on the noise side: 0.25 below the threshold gives about 0.02, 0.25
  // above it about 0.88.
  const float w1 = lrt_ < model_.lrt_threshold ? 8.0f : 4.0f;
  const float i_lrt = (std::tanh((lrt_ - model_.lrt_threshold) * w1) + 1.0f) * 0.5f;
  const float w2 = model_.flatness_threshold < spectral_flatness_ ? 8.0f : 4.0f;
  // The difference is reversed here, since a flatter spectrum points to noise.
  const float i_flat = (std::tanh((model_.flatness_threshold - spectral_flatness_) * w2) + 1.0f) * 0.5f;
  const float w3 = spectral_diff_ < model_.template_diff_threshold ? 8.0f : 4.0f;
  const float i_diff = (std::tanh((spectral_diff_ - model_.template_diff_threshold) * w3) + 1.0f) * 0.5f;
  const float indicator =
      (i_lrt * model_.lrt_weighting + model_.flatness_weighting * i_flat) + model_.difference_weighting * i_diff;
  // An indicator of 0 moves a prior of 0.5 to 0.45; the floor of 0.01 lets the prior recover from
  // long noise.
  prior_speech_prob_ = clamp_lo_hi((indicator - prior_speech_prob_) * 0.1f + prior_speech_prob_, 0.01f, 1.0f);
  const float gain_prior = (1.0f - prior_speech_prob_) / (prior_speech_prob_ + 0.0001f);
  for (std::size_t k = 0; k < kBins; ++k) {
    const float e = std::exp2f((avg_log_lrt_[k] * (-0.4342945f)) * 3.3073044f);
    // A ratio of 1 (log 0) returns roughly the prior itself; larger ratios push the result towards
    // 1.
    speech_probability_[k] = 1.0f / (e * gain_prior + 1.0f);
  }
}

}  // namespace kalmet::ns
