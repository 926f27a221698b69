/*
 * Estimates stationary noise in the lowest band and turns it into one gain per frequency bin. For
 * each frame analyze() should run first: it refreshes the noise spectrum, the speech probability
 * and the frame count, all of which process() reads to filter the band. The filter from process()
 * then feeds the SNR estimate of the next analyze(), so the two calls form a loop. Both share the
 * scratch spectra and extended_frame_, so one object cannot serve two threads at once.
 * delay_upper_band() keeps the higher bands in step with the 96-sample lag of band 0.
 */
#include "kalmet_ns/noise_suppressor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace kalmet::ns {

namespace {

constexpr float kOneBy129 = 0.007751938f;
// Weight of the current frame's SNR, paired with 0.98 for the previous frame's; just under 0.02,
// as single-precision 1 - 0.98 comes out.
constexpr float kOneMinus098 = 0.01999998f;

// Indexed by level. The minimum gains correspond to about -6, -12, -18 and -21 dB. Suppressors
// hold references to these rows, so the table needs static storage.
const SuppressionParams kLevels[4] = {
    {1.0f, 0.5f, false},
    {1.0f, 0.25f, true},
    {1.1f, 0.125f, true},
    {1.25f, 0.09f, true},
};

float clamp_lo_hi(float x, float lo, float hi) {
  const float y = x < lo ? lo : x;
  return y > hi ? hi : y;
}

// Sine rise over 96 samples, flat middle, mirrored fall. It is applied before the FFT and again
// after the inverse, so overlapping samples are weighted by sin² + cos² = 1: at the middle of the
// overlap, 0.7071² + 0.7071² = 1.
std::array<float, kFftSize> make_window() {
  std::array<float, kFftSize> w{};
  for (std::size_t i = 0; i < kOverlap; ++i) {
    w[i] = static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(i) / 192.0));
  }
  w[0] = 0.0f;
  // Entries whose stored value is not the correctly rounded sine.
  w[1] = 0.0163617302f;
  w[2] = 0.0327190794f;
  w[3] = 0.0490676686f;
  w[4] = 0.0654031336f;
  w[5] = 0.0817210674f;
  w[7] = 0.114286959f;
  w[18] = 0.290284693f;
  w[66] = 0.881921232f;
  // Index 160 is included because the mirror loop below only reaches 161..255. That loop must also
  // follow the replaced entries above, so the fall matches the rise.
  for (std::size_t i = kOverlap; i <= kFrameSize; ++i) w[i] = 1.0f;
  for (std::size_t i = 1; i < kOverlap; ++i) w[kFftSize - i] = w[i];
  return w;
}

std::array<float, kBins> make_log_table() {
  std::array<float, kBins> l{};
  for (std::size_t k = 5; k < kBins; ++k) {
    l[k] = static_cast<float>(std::round(std::log(static_cast<double>(k)) * 1e6) / 1e6);
  }
  // These entries replace the six-decimal rounding of the loop above.
  l[10] = 2.3025851f;
  l[22] = 3.091043f;
  l[33] = 3.4965069f;
  l[42] = 3.737669f;
  l[45] = 3.806663f;
  l[47] = 3.850147f;
  l[59] = 4.077538f;
  l[73] = 4.2904601f;
  l[91] = 4.510859f;
  l[98] = 4.5849681f;
  l[99] = 4.595119f;
  l[116] = 4.7535911f;
  l[119] = 4.7791238f;
  return l;
}

void check_frame(std::size_t size) {
  if (size != kFrameSize) {
    throw std::invalid_argument("noise suppressor frames must hold 160 samples, got " + std::to_string(size));
  }
}

}  // namespace

const SuppressionParams& suppression_params(int level) {
  if (level < 0 || level > 3) {
    throw std::out_of_range("noise suppression level must be 0..3, got " + std::to_string(level));
  }
  return kLevels[level];
}

const std::array<float, kFftSize>& window() {
  static const std::array<float, kFftSize> w = make_window();
  return w;
}

const std::array<float, kBins>& log_table() {
  static const std::array<float, kBins> l = make_log_table();
  return l;
}

// params is kept by reference, so it must outlive the suppressor.
NoiseSuppressor::NoiseSuppressor(const SuppressionParams& params, std::size_t num_bands)
    : params_(params), num_bands_(num_bands), fft_(kFftSize) {
  if (num_bands < 1 || num_bands > 3) {
    throw std::invalid_argument("noise suppressor band count must be 1, 2 or 3, got " + std::to_string(num_bands));
  }
  // Written as a negated range test so that NaN is rejected too.
  if (!(params.minimum_attenuating_gain >= 0.0f && params.minimum_attenuating_gain <= 1.0f)) {
    throw std::invalid_argument("minimum attenuating gain must lie in [0, 1]");
  }
  // One delay line per band above band 0. The range check has to come first, since 0 - 1 would
  // wrap to a huge size.
  upper_band_delay_.assign(num_bands - 1, std::array<float, kOverlap>{});
  filter_.fill(1.0f);
  for (auto& row : density_) row.fill(0.3f);
  for (auto& row : log_quantile_) row.fill(8.0f);
  // The staggered starts make the three estimates complete their 200-frame cycles about 67 frames
  // apart.
  counter_ = {66, 133, 200};
  // Ones keep the divisor in compute_upper_band_gain() above zero even before the first analysed
  // frame.
  prev_analysis_signal_spectrum_.fill(1.0f);
  (void)window();
  (void)log_table();
}

// Windowed FFT of the memory followed by the frame, unpacked into real_/imag_, with the
// magnitude spectrum (plus one) in signal_spectrum_. The memory keeps the last 96 samples.
// The extended frame's spectrum: real and imaginary parts, and magnitudes (+1) in
// signal_spectrum_. The frame's buffer holds the transform afterwards.
void NoiseSuppressor::spectrum_of_extended_frame() {
  auto& a = extended_frame_;
  fft_.forward(a);
  // The packed transform carries the two purely real bins, 0 and 128, in its first two slots;
  // process() packs them back the same way.
  real_[0] = a[0];
  imag_[0] = 0.0f;
  real_[128] = a[1];
  imag_[128] = 0.0f;
  for (std::size_t k = 1; k < 128; ++k) {
    real_[k] = a[2 * k];
    imag_[k] = a[2 * k + 1];
  }
  Spectrum& s = signal_spectrum_;
  // The added 1 keeps magnitudes at 1 or more, so their logarithms and the ratios between frames
  // stay finite.
  s[0] = std::fabs(real_[0]) + 1.0f;
  s[128] = std::fabs(real_[128]) + 1.0f;
  for (std::size_t k = 1; k < 128; ++k) s[k] = std::sqrt(imag_[k] * imag_[k] + real_[k] * real_[k]) + 1.0f;
}

void NoiseSuppressor::transform(std::span<const float> frame, std::array<float, kOverlap>& memory) {
  std::copy(memory.begin(), memory.end(), extended_frame_.begin());
  std::copy(frame.begin(), frame.end(), extended_frame_.begin() + kOverlap);
  // Samples 64..159 are stored before windowing, since they are windowed afresh as the head of the
  // next extended frame.
  std::copy(frame.begin() + (kFrameSize - kOverlap), frame.end(), memory.begin());
  const auto& w = window();
  for (std::size_t i = 0; i < kFftSize; ++i) extended_frame_[i] *= w[i];
}

void NoiseSuppressor::analyze(std::span<const float> frame) {
  check_frame(frame.size());
  prev_noise_spectrum_ = noise_spectrum_;
  float energy = 0.0f;
  for (float v : analysis_memory_) energy += v * v;
  for (float v : frame) energy += v * v;
  // All-zero input leaves the estimates and the frame count as they were, so digital silence does
  // not pull the noise level down. The memory needs no update, as it already holds zeros.
  if (energy == 0.0f) return;

  num_analyzed_frames_ = num_analyzed_frames_ == std::numeric_limits<std::int32_t>::max() ? 0 : num_analyzed_frames_ + 1;
  const std::int32_t n = num_analyzed_frames_;
  transform(frame, analysis_memory_);
  spectrum_of_extended_frame();
  Spectrum& s = signal_spectrum_;

  float signal_energy = 0.0f, spectral_sum = -0.0f;
  for (std::size_t k = 0; k < kBins; ++k) signal_energy += imag_[k] * imag_[k] + real_[k] * real_[k];
  signal_energy /= static_cast<float>(kBins);
  for (std::size_t k = 0; k < kBins; ++k) spectral_sum += s[k];

  // Must precede the SNR loop: it sets noise_spectrum_ and borrows post_snr_ as scratch.
  pre_update(n, s, spectral_sum);

  for (std::size_t k = 0; k < kBins; ++k) {
    post_snr_[k] = noise_spectrum_[k] < s[k] ? s[k] / (noise_spectrum_[k] + 0.0001f) - 1.0f : 0.0f;
    // Decision-directed SNR: mostly the previous frame's filtered result, plus a little of the
    // current one. With noise 10 in both frames, magnitudes 20 then 30 and a filter of 0.5, post
    // is 2 and prior is 0.04 + 0.98 = 1.02.
    prior_snr_[k] = post_snr_[k] * kOneMinus098 +
                    (filter_[k] * (prev_analysis_signal_spectrum_[k] / (prev_noise_spectrum_[k] + 0.0001f))) * 0.98f;
  }
  speech_.update(prior_snr_, post_snr_, conservative_noise_spectrum_, s, n, spectral_sum, signal_energy);
  post_update(s);
  // process() therefore finds the frame just analysed here, not the one before it.
  prev_analysis_signal_spectrum_ = s;
}

// Tracks the lower quartile of each bin's log magnitude. Steps of +0.25 and -0.75 balance when a
// quarter of the frames lie below the estimate, a level that short bursts of speech hardly move.
const Spectrum& NoiseSuppressor::quantile_estimate(const Spectrum& s) {
  Spectrum& log_spec = post_snr_;  // free until the caller fills it
  for (std::size_t k = 0; k < kBins; ++k) log_spec[k] = fast_ln(s[k]);
  // The counters advance inside the loop, but the choice of row below needs their values from
  // before this frame.
  const std::array<std::int32_t, 3> before = counter_;
  for (std::size_t r = 0; r < 3; ++r) {
    const std::int32_t c = counter_[r];
    const float one_by = 1.0f / static_cast<float>(c + 1);
    for (std::size_t k = 0; k < kBins; ++k) {
      const float d = density_[r][k];
      const float delta = d > 1.0f ? 40.0f / d : 40.0f;
      // Steps shrink through a cycle: with a density of at most 1, count 1 moves the estimate +5
      // or -15, count 199 only +0.05 or -0.15.
      const float multiplier = delta * one_by;
      float& lq = log_quantile_[r][k];
      if (lq < log_spec[k]) {
        lq += 0.25f * multiplier;
      } else {
        lq += -0.75f * multiplier;
      }
      if (std::fabs(log_spec[k] - lq) < 0.01f) {
        // Running mean of hits, each worth 50 = 1 / (2 * 0.01). From density 0.3 at count 66 a hit
        // gives 69.8 / 67 = 1.04, which cuts the next step size from 40 to about 38.4.
        density_[r][k] = (static_cast<float>(c) * d + 50.0f) * one_by;
      }
    }
    counter_[r] = c < kLongStartup ? c + 1 : 1;
  }
  int row = -1;
  // The first 199 updates publish row 2 each time, so an estimate exists early. After that
  // quantile_ changes only when a row completes its cycle and is otherwise returned as it was.
  if (num_updates_ < kLongStartup) {
    ++num_updates_;
    row = 2;
  } else if (before[2] == kLongStartup) {
    row = 2;
  } else if (before[1] == kLongStartup) {
    row = 1;
  } else if (before[0] == kLongStartup) {
    row = 0;
  }
  if (row >= 0) {
    for (std::size_t k = 0; k < kBins; ++k) quantile_[k] = exp_approx(log_quantile_[row][k]);
  }
  return quantile_;
}

void NoiseSuppressor::pre_update(std::int32_t n, const Spectrum& s, float spectral_sum) {
  noise_spectrum_ = quantile_estimate(s);
  if (n >= kShortStartup) return;

  // Start-up: a white or pink parametric model fitted to the spectra seen so far.
  const auto& l = log_table();
  // Sums for a least-squares line through ln(magnitude) against ln(bin) over the 124 bins 5..128.
  // The pink numerator collects the intercept, the exponent the negated slope limited to 0..1.
  float s_iy = 0.0f, s_i = 0.0f, s_ii = 0.0f, s_y = 0.0f;
  for (std::size_t k = 5; k < kBins; ++k) {
    const float y = fast_ln(s[k]);
    s_iy += l[k] * y;
    s_i += l[k];
    s_ii += l[k] * l[k];
    s_y += y;
  }
  white_noise_level_ += (spectral_sum * kOneBy129) * params_.over_subtraction_factor;
  const float denominator = s_ii * 124.0f - s_i * s_i;
  pink_noise_numerator_ += std::max((s_ii * s_y - s_i * s_iy) / denominator, 0.0f);
  pink_noise_exp_ += clamp_lo_hi((s_y * s_i - s_iy * 124.0f) / denominator, 0.0f, 1.0f);
  const float one_by = 1.0f / static_cast<float>(n + 1);
  float parametric_num = 0.0f, parametric_exp = 0.0f;
  if (pink_noise_exp_ > 0.0f) {
    // The factor n + 1 puts the pink model on the scale of white_noise_level_, which is a sum over
    // frames. The blend below divides it out again, and wiener_update() compares the model with
    // another sum.
    parametric_num = static_cast<float>(n + 1) * exp_approx(pink_noise_numerator_ * one_by);
    parametric_exp = one_by * pink_noise_exp_;
  }
  if (pink_noise_exp_ == 0.0f) {
    parametric_noise_spectrum_.fill(white_noise_level_);
  } else {
    // 2^2.3073 is about 5, so bins 0..4 share roughly the level of bin 5.
    const float low = parametric_num / std::exp2f(2.3073044f * parametric_exp);
    for (std::size_t k = 0; k < 5; ++k) parametric_noise_spectrum_[k] = low;
    for (std::size_t k = 5; k < kBins; ++k) {
      parametric_noise_spectrum_[k] = parametric_num / pow_approx(static_cast<float>(k), parametric_exp);
    }
  }
  // The model hands over linearly to the quantile estimate: at n = 0 it counts fully, at n = 10 it
  // counts 40/50 and the quantile 10/50.
  const float weight = static_cast<float>(kShortStartup - n);
  for (std::size_t k = 0; k < kBins; ++k) {
    noise_spectrum_[k] =
        (parametric_noise_spectrum_[k] * weight * one_by + noise_spectrum_[k] * static_cast<float>(n)) * 0.02f;
  }
}

// Replaces pre_update()'s estimate, which has served its purpose in the SNRs, by smoothing the
// previous frame's final noise towards the current spectrum. Likely speech slows this: with
// previous noise 100 and magnitude 200, probability 0 gives 110, while 0.5 gives 100.5.
void NoiseSuppressor::post_update(const Spectrum& s) {
  const Spectrum& p = speech_.speech_probability();
  float gamma_prev = 0.9f;
  for (std::size_t k = 0; k < kBins; ++k) {
    const float y = s[k], v = prev_noise_spectrum_[k];
    if (p[k] < 0.2f) conservative_noise_spectrum_[k] += (y - conservative_noise_spectrum_[k]) * 0.05f;
    const float t = p[k] * v + (1.0f - p[k]) * y;
    // Uses the smoothing factor of the neighbouring lower bin. Where the factor changes between
    // bins, the smaller of the two results is kept, which favours a lower noise estimate.
    const float tmp = (1.0f - gamma_prev) * t + gamma_prev * v;
    const float gamma = p[k] > 0.2f ? 0.99f : 0.9f;
    if (gamma == gamma_prev) {
      noise_spectrum_[k] = tmp;
    } else {
      noise_spectrum_[k] = std::fmin((1.0f - gamma) * t + gamma * v, tmp);
    }
    gamma_prev = gamma;
  }
}

// Recomputes the SNR from the spectrum given to process() and the noise that post_update() has
// just settled. With over-subtraction 1, a prior of 3 gives gain 0.75; a prior of 0.2 gives 0.17,
// raised to the minimum gain at level 1.
void NoiseSuppressor::wiener_update(std::int32_t n, const Spectrum& s) {
  const float over = params_.over_subtraction_factor, min_gain = params_.minimum_attenuating_gain;
  for (std::size_t k = 0; k < kBins; ++k) {
    const float snr_term =
        noise_spectrum_[k] < s[k] ? (s[k] / (noise_spectrum_[k] + 0.0001f) - 1.0f) * kOneMinus098 : 0.0f;
    const float prior =
        (filter_[k] * (spectrum_prev_process_[k] / (prev_noise_spectrum_[k] + 0.0001f))) * 0.98f + snr_term;
    filter_[k] = clamp_lo_hi(prior / (over + prior), min_gain, 1.0f);
  }
  if (n < kShortStartup) {
    const float weight = static_cast<float>(kShortStartup - n);
    for (std::size_t k = 0; k < kBins; ++k) {
      initial_spectral_estimate_[k] += s[k];
      // Spectral subtraction on two running sums, so no division by the frame count is needed. It
      // fades out over the first 50 frames with the same weights as the noise model.
      const float f0 = clamp_lo_hi((initial_spectral_estimate_[k] - over * parametric_noise_spectrum_[k]) /
                                       (initial_spectral_estimate_[k] + 0.0001f),
                                   min_gain, 1.0f);
      filter_[k] = (f0 * weight + filter_[k] * static_cast<float>(n)) * 0.02f;
    }
  }
  spectrum_prev_process_ = s;
}

float NoiseSuppressor::compute_upper_band_gain(const Spectrum& s) const {
  float sum_now = -0.0f, sum_prev = -0.0f;
  for (std::size_t k = 0; k < kBins; ++k) sum_now += s[k];
  for (std::size_t k = 0; k < kBins; ++k) sum_prev += prev_analysis_signal_spectrum_[k];
  const float ratio = sum_now / sum_prev;
  float prob_sum = 0.0f, filter_sum = 0.0f;
  const Spectrum& p = speech_.speech_probability();
  // Bins 96..127 cover 6 to 8 kHz at 62.5 Hz each, the part of band 0 nearest the upper bands.
  for (std::size_t k = 96; k < 128; ++k) prob_sum += p[k];
  for (std::size_t k = 96; k < 128; ++k) filter_sum += filter_[k];
  const float avg_prob = ratio * (prob_sum * 0.03125f);
  const float avg_filter = filter_sum * 0.03125f;
  // Likely speech leans on the low band's filter; otherwise the probability counts half.
  const float from_prob = (std::tanh(2.0f * avg_prob - 1.0f) + 1.0f) * 0.5f;
  const float gain =
      avg_prob >= 0.5f ? from_prob * 0.25f + avg_filter * 0.75f : from_prob * 0.5f + avg_filter * 0.5f;
  return clamp_lo_hi(gain, params_.minimum_attenuating_gain, 1.0f);
}

void NoiseSuppressor::process(std::span<float> frame) {
  check_frame(frame.size());
  transform(frame, process_memory_);
  auto& a = extended_frame_;
  float energy_before = 0.0f;
  // Measured here because the forward transform overwrites the buffer.
  for (float v : a) energy_before += v * v;
  spectrum_of_extended_frame();
  Spectrum& s = signal_spectrum_;

  wiener_update(num_analyzed_frames_, s);
  // Needs the filter that wiener_update() has just written.
  if (num_bands_ > 1) upper_band_gain_ = compute_upper_band_gain(s);

  a[0] = real_[0] * filter_[0];
  a[1] = real_[128] * filter_[128];
  for (std::size_t k = 1; k < 128; ++k) {
    a[2 * k] = real_[k] * filter_[k];
    a[2 * k + 1] = imag_[k] * filter_[k];
  }
  fft_.inverse(a);
  float energy_after = 0.0f;
  for (float& v : a) {
    // 1/128 brings the inverse transform back to sample scale, which makes energy_after comparable
    // with energy_before.
    v *= 0.0078125f;
    energy_after += v * v;
  }

  float g = 1.0f;
  if (num_analyzed_frames_ >= kLongStartup + 1 && params_.use_attenuation_adjustment) {
    const float r = std::sqrt(energy_after / (energy_before + 1.0f));
    float gain_a = 1.0f;
    if (r > 0.5f) {
      gain_a = 1.0f + (r - 0.5f) * 1.3f;
      // Limits the boost so the frame does not exceed its input level: r = 0.8 would give 1.39,
      // and 0.8 * 1.39 > 1, so 1.25 is used.
      if (r * gain_a > 1.0f) gain_a = 1.0f / r;
    }
    // Frames that lost much energy are lowered a little more: r = 0.2 gives 1 - 0.3 * 0.3 = 0.91.
    // The prior speech probability then mixes this with the boost.
    const float gain_b = r < 0.5f ? 1.0f + (0.5f - std::max(r, params_.minimum_attenuating_gain)) * -0.3f : 1.0f;
    const float prior = speech_.prior_speech_prob();
    g = (1.0f - prior) * gain_b + gain_a * prior;
  }
  const auto& w = window();
  for (std::size_t i = 0; i < kFftSize; ++i) a[i] = (a[i] * w[i]) * g;
  for (std::size_t i = 0; i < kOverlap; ++i) frame[i] = a[i] + overlap_memory_[i];
  // These 64 samples lie under the flat part of a single window, so nothing is added to them.
  for (std::size_t i = kOverlap; i < kFrameSize; ++i) frame[i] = a[i];
  std::copy(a.begin() + kFrameSize, a.end(), overlap_memory_.begin());
  for (float& v : frame) v = std::clamp(v, -32768.0f, 32767.0f);
}

void NoiseSuppressor::delay_upper_band(std::size_t band, std::span<float> samples, float gain) {
  if (band < 1 || band >= num_bands_ || samples.size() != kFrameSize) {
    throw std::invalid_argument("upper band " + std::to_string(band) + " of " + std::to_string(samples.size()) +
                                " samples does not fit this noise suppressor");
  }
  auto& d = upper_band_delay_[band - 1];
  // The last 96 input samples are the next frame's head; build the output in the tail first.
  std::array<float, kOverlap> tail;
  std::copy(samples.begin() + (kFrameSize - kOverlap), samples.end(), tail.begin());
  std::copy_backward(samples.begin(), samples.begin() + (kFrameSize - kOverlap), samples.end());
  std::copy(d.begin(), d.end(), samples.begin());
  d = tail;
  // The held tail stays unscaled and takes the gain of the frame in which it is output.
  for (float& v : samples) v *= gain;
}

}  // namespace kalmet::ns
