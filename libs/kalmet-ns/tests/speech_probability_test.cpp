#include "kalmet_ns/speech_probability.h"

#include <gtest/gtest.h>

namespace ns = kalmet::ns;

TEST(PriorSignalModel, AdjacentFlatnessPeaksMerge) {
  ns::Histograms h;
  // Flatness bins of width 0.05: bin 12 is centred at 0.625, bin 13 at 0.675.
  h.spectral_flatness[12] = 200;
  h.spectral_flatness[13] = 150;
  ns::PriorSignalModel m;
  m.update(h);
  EXPECT_FLOAT_EQ(m.flatness_threshold, 0.9f * 0.65f);  // 0.585
  // The LRT histogram is empty: fluctuation 0, so the LRT threshold is 1 and the difference
  // feature is off; flatness and LRT share the weight.
  EXPECT_EQ(m.lrt_threshold, 1.0f);
  EXPECT_EQ(m.lrt_weighting, 0.5f);
  EXPECT_EQ(m.flatness_weighting, 0.5f);
  EXPECT_EQ(m.difference_weighting, 0.0f);

  // Far-apart or unequal peaks do not merge: 149 counts alone do not enable the feature.
  ns::Histograms apart;
  apart.spectral_flatness[12] = 149;
  apart.spectral_flatness[20] = 140;
  ns::PriorSignalModel n;
  n.update(apart);
  EXPECT_EQ(n.flatness_weighting, 0.0f);
  EXPECT_EQ(n.flatness_threshold, 0.5f);  // kept
}

TEST(PriorSignalModel, FluctuationGatesTheDifferenceFeature) {
  ns::Histograms h;
  h.spectral_diff[5] = 300;  // centre 0.55
  ns::PriorSignalModel quiet;
  quiet.update(h);  // no LRT spread: difference off whatever its histogram holds
  EXPECT_EQ(quiet.difference_weighting, 0.0f);
  EXPECT_FLOAT_EQ(quiet.template_diff_threshold, 1.2f * 0.55f);
  EXPECT_EQ(quiet.lrt_threshold, 1.0f);

  // A spread LRT histogram: low bins around 0.35, the rest far up.
  h.lrt[3] = 200;
  h.lrt[50] = 300;
  ns::PriorSignalModel spread;
  spread.update(h);
  EXPECT_FLOAT_EQ(spread.lrt_threshold, 1.2f * 0.35f);
  EXPECT_FLOAT_EQ(spread.difference_weighting, 0.5f);
  EXPECT_FLOAT_EQ(spread.lrt_weighting, 0.5f);
}

TEST(SpeechProbabilityEstimator, PriorMovesTenPercentPerFrameWithinBounds) {
  ns::SpeechProbabilityEstimator e;
  ns::Spectrum zero{}, signal{};
  signal.fill(100.0f);
  float prior = e.prior_speech_prob();
  EXPECT_EQ(prior, 0.5f);
  for (int n = 0; n < 60; ++n) {
    e.update(zero, zero, zero, signal, n, 100.0f * 129.0f, 1e4f);
    const float now = e.prior_speech_prob();
    // With no SNR the LRT falls, so the indicator is near 0 and the prior decays by 10 %.
    EXPECT_LE(now, prior) << n;
    EXPECT_GE(now, 0.01f) << n;
    EXPECT_LE(now, 1.0f) << n;
    prior = now;
  }
  EXPECT_NEAR(prior, 0.01f, 0.02f);
  for (float p : e.speech_probability()) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
}

// Features outside the histogram ranges are not counted; the 500th frame recomputes the model
// instead of counting and empties the histograms.
TEST(SpeechProbabilityEstimator, HistogramWindowOf500Frames) {
  ns::SpeechProbabilityEstimator e;
  ns::Spectrum zero{}, signal{};
  signal.fill(10.0f);
  int counted = 0;
  for (int n = 0; n < 499; ++n) {
    e.update(zero, zero, zero, signal, n, 10.0f * 129.0f, 100.0f);
    counted = 0;
    for (int c : e.histograms().spectral_flatness) counted += c;
    EXPECT_EQ(counted, n + 1) << n;  // a flat spectrum: flatness near 1, always in range
  }
  int lrt_counted = 0;
  for (int c : e.histograms().lrt) lrt_counted += c;
  // The LRT of a signal without SNR goes negative after the first frame: not counted.
  EXPECT_LT(lrt_counted, 499);
  e.update(zero, zero, zero, signal, 499, 10.0f * 129.0f, 100.0f);
  counted = 0;
  for (int c : e.histograms().spectral_flatness) counted += c;
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(e.histogram_analysis_counter(), 500);
  // A flat spectrum has flatness about 1: the flatness feature is now in use.
  EXPECT_GT(e.prior_model().flatness_weighting, 0.0f);
}
