// Per-bin speech probability of the noise suppressor: three features (mean log likelihood ratio,
// spectral flatness, spectral difference against the conservative noise) turned into a prior
// speech probability by a model that is re-estimated every 500 frames from feature histograms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kalmet::ns {

inline constexpr std::size_t kBins = 129;
using Spectrum = std::array<float, kBins>;

// The suppressor's approximations; they are part of its behaviour (never the exact functions).
float fast_log2(float x);
inline float fast_ln(float x) { return fast_log2(x) * 0.6931472f; }
float exp_approx(float x);                   // exp2f((x * 0.4342945) * 3.3073044)
float pow_approx(float base, float exponent);  // exp2f(fast_log2(base) * exponent)

inline constexpr std::size_t kHistogramBins = 1000;

struct Histograms {
  std::array<std::int32_t, kHistogramBins> lrt{};
  std::array<std::int32_t, kHistogramBins> spectral_flatness{};
  std::array<std::int32_t, kHistogramBins> spectral_diff{};
  void clear();
};

struct PriorSignalModel {
  float lrt_threshold = 0.5f;
  float flatness_threshold = 0.5f;
  float template_diff_threshold = 0.5f;
  float lrt_weighting = 1.0f;
  float flatness_weighting = 0.0f;
  float difference_weighting = 0.0f;
  // Thresholds and weights from one window of feature histograms.
  void update(const Histograms& h);
};

class SpeechProbabilityEstimator {
 public:
  void update(const Spectrum& prior_snr, const Spectrum& post_snr, const Spectrum& conservative_noise,
              const Spectrum& signal_spectrum, std::int32_t num_analyzed_frames, float spectral_sum,
              float signal_energy);

  const Spectrum& speech_probability() const { return speech_probability_; }
  float prior_speech_prob() const { return prior_speech_prob_; }
  float lrt() const { return lrt_; }
  float spectral_flatness() const { return spectral_flatness_; }
  float spectral_diff() const { return spectral_diff_; }
  float diff_normalization() const { return diff_normalization_; }
  std::int32_t histogram_analysis_counter() const { return histogram_analysis_counter_; }
  const Histograms& histograms() const { return histograms_; }
  const PriorSignalModel& prior_model() const { return model_; }

 private:
  void update_features(const Spectrum& prior_snr, const Spectrum& post_snr, const Spectrum& conservative_noise,
                       const Spectrum& s, float spectral_sum, float signal_energy);

  Histograms histograms_;
  float lrt_ = 0.5f;
  float spectral_diff_ = 0.5f;
  float spectral_flatness_ = 0.5f;
  Spectrum avg_log_lrt_ = filled(0.5f);
  PriorSignalModel model_;
  float diff_normalization_ = 0.0f;
  float signal_energy_sum_ = 0.0f;
  std::int32_t histogram_analysis_counter_ = 500;
  float prior_speech_prob_ = 0.5f;
  Spectrum speech_probability_{};

  static Spectrum filled(float v) {
    Spectrum s;
    s.fill(v);
    return s;
  }
};

}  // namespace kalmet::ns
