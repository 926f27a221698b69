/*
 * Checks the adaptive filters from a single partitioned filter up to a complete run on synthetic
 * signals. The filter and subtractor tests read render spectra from a delay buffer, so blocks have
 * to be pushed before a filter adapts or a capture block is processed. The subtractor tests then
 * follow how the refined and coarse filters, their gains and the reset rules act on each other
 * from block to block. A separate test covers the decision whether the channels really differ. The
 * final test sends a known echo path through the whole chain and checks delay and echo reduction
 * on two backends. All noise is seeded, so runs repeat.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kalmet_aec3/linear_filter.h"
#include "kalmet_aec3/linear_run.h"
#include "kalmet_aec3/multi_channel_content_detector.h"

namespace kalmet::aec3 {
namespace {

using simd::SimdBackend;

// A render delay buffer fed with seeded noise blocks, for filters that read its FFT ring.
struct RenderRig {
  // Declared before buffer, whose constructor reads it.
  EchoCanceller3Config config;
  RenderDelayBuffer buffer;
  std::mt19937 rng{4};
  explicit RenderRig(std::size_t channels = 1) : buffer(config, 16000, channels) {}
  // Each insertion is paired with one prepare_capture, which keeps the render and capture sides in
  // step. The channel count is taken from the ring's own slots, so the same code serves mono and
  // two-channel rigs.
  void push(std::size_t blocks, float level = 3000.0f) {
    std::normal_distribution<float> n(0.0f, level);
    for (std::size_t b = 0; b < blocks; ++b) {
      Block block(1, buffer.blocks().slots[0].num_channels());
      for (float& v : block.data()) v = n(rng);
      buffer.insert(block);
      buffer.prepare_capture();
    }
  }
};

// Fills every stored partition, including those beyond the current size, so tests can tell whether
// inactive ones get cleared. The random spectra do not belong to responses limited to 64 taps, so
// the constraint visibly changes any partition it handles.
void randomize(AdaptiveFirFilter& f, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (auto& p : f.partitions_mut()) {
    for (auto& h : p) {
      for (auto& v : h.re) v = u(rng);
      for (auto& v : h.im) v = u(rng);
    }
  }
}

TEST(AdaptiveFirFilter, GradualSizeChangeTakesEffectOnThe250thAdaptation) {
  RenderRig rig;
  rig.push(20);
  AdaptiveFirFilter f(SimdBackend::Sse2, 13, 12, 250, 1);
  randomize(f, 1);
  // A zero gain adds nothing to the coefficients, so size and content change only through the
  // resizing and the constraint.
  FftData zero;
  f.set_size_partitions(13, false);
  for (int i = 1; i < 250; ++i) {
    f.adapt(rig.buffer.render_buffer(), zero);
    ASSERT_EQ(f.size_partitions(), 12u) << i;
  }
  f.adapt(rig.buffer.render_buffer(), zero);
  // The size stays at 12 for 249 adaptations and jumps on the 250th. Partition 12 was filled with
  // random values above, so the zeros below show that growing clears it.
  EXPECT_EQ(f.size_partitions(), 13u);
  // The new partition starts from zero (the constraint has not reached it yet either).
  for (float v : f.partitions()[12][0].re) EXPECT_EQ(v, 0.0f);

  // With true the size changes at once, but a request for 40 is limited to the maximum of 13.
  f.set_size_partitions(40, true);
  EXPECT_EQ(f.size_partitions(), 13u);
  f.set_size_partitions(5, true);
  EXPECT_EQ(f.size_partitions(), 5u);
  // The index moves on by one partition per adaptation and had passed 5 by now, so shrinking must
  // pull it back into the active range.
  EXPECT_LT(f.constrain_index(), 5u);
}

TEST(AdaptiveFirFilter, ZeroGainOnlyConstrainsOnePartition) {
  RenderRig rig;
  rig.push(20);
  AdaptiveFirFilter f(SimdBackend::Fallback, 13, 12, 250, 1);
  randomize(f, 2);
  // A copy, not a reference, because the adaptation modifies the partitions in place.
  const auto before = f.partitions();
  f.adapt(rig.buffer.render_buffer(), FftData{});
  const Aec3Fft fft;
  std::array<float, 128> t{};
  fft.ifft(f.partitions()[0][0], t);
  // The constraint zeroes the second half of the 128-sample response. The tolerance covers the
  // rounding of the transform, while the untouched partitions below must match exactly.
  for (std::size_t k = 64; k < 128; ++k) EXPECT_NEAR(t[k], 0.0f, 1e-3f) << k;
  for (std::size_t p = 1; p < 12; ++p) {
    EXPECT_EQ(f.partitions()[p][0].re, before[p][0].re) << p;
  }
  EXPECT_EQ(f.constrain_index(), 1u);
}

TEST(AdaptiveFirFilter, CopyEchoPathChangeAndImpulseResponse) {
  AdaptiveFirFilter longer(SimdBackend::Fallback, 13, 13, 250, 1);
  randomize(longer, 3);
  AdaptiveFirFilter shorter(SimdBackend::Fallback, 13, 5, 250, 1);
  // Only as many partitions are copied as the receiver has active, here 5 of 13, so partition 5
  // stays zero. The imaginary part of bin 0 is cleared although the source holds a random value,
  // as the spectrum of a real signal has none there.
  shorter.set_filter(longer.size_partitions(), longer.partitions());
  EXPECT_EQ(shorter.partitions()[4][0].re, longer.partitions()[4][0].re);
  EXPECT_EQ(shorter.partitions()[4][0].im[0], 0.0f);
  for (float v : shorter.partitions()[5][0].re) EXPECT_EQ(v, 0.0f);

  // Echo path change zeroes the inactive partitions only; at full size it changes nothing.
  randomize(shorter, 4);
  shorter.handle_echo_path_change();
  for (float v : shorter.partitions()[7][0].re) EXPECT_EQ(v, 0.0f);
  EXPECT_NE(shorter.partitions()[0][0].re[3], 0.0f);
  const auto full = longer.partitions();
  longer.handle_echo_path_change();
  EXPECT_EQ(longer.partitions()[12][0].re, full[12][0].re);

  // Two render channels: each tap keeps channel 0 unless channel 1 is strictly larger.
  RenderRig rig(2);
  rig.push(20);
  AdaptiveFirFilter two(SimdBackend::Fallback, 2, 2, 250, 2);
  const Aec3Fft fft;
  std::array<float, 128> a{}, b{};
  a[3] = 5.0f;
  a[4] = -2.0f;
  b[3] = -4.0f;
  b[4] = 3.0f;
  // Taps 3 and 4 lie in the first half of the 128 samples, so the constraint applied during the
  // zero-gain adaptation leaves them alone. Tap 3 holds 5 against -4 and keeps 5; tap 4 holds -2
  // against 3 and takes 3.
  fft.fft(a, two.partitions_mut()[0][0]);
  fft.fft(b, two.partitions_mut()[0][1]);
  std::vector<float> ir;
  two.adapt_with_impulse_response(rig.buffer.render_buffer(), FftData{}, ir);
  ASSERT_EQ(ir.size(), 128u);
  EXPECT_NEAR(ir[3], 5.0f, 1e-4f);
  EXPECT_NEAR(ir[4], 3.0f, 1e-4f);
}

TEST(Subtractor, WarmUpLeavesTheCaptureUntouched) {
  RenderRig rig;
  rig.push(30);
  Subtractor subtractor(SimdBackend::Sse2, rig.config, 1, 1);
  RenderSignalAnalyzer analyzer(rig.config);
  std::vector<SubtractorOutput> out(1);
  Block capture(1, 1);
  std::mt19937 rng(8);
  std::normal_distribution<float> n(0.0f, 1000.0f);
  // Calls 1..12 give zero gains (12 partitions), so nothing adapts and e_refined equals y.
  for (int i = 0; i < 12; ++i) {
    for (float& v : capture.data()) v = n(rng);
    subtractor.process(rig.buffer.render_buffer(), capture, analyzer, false, out);
    for (std::size_t k = 0; k < 64; ++k) ASSERT_EQ(out[0].e_refined[k], capture.view(0, 0)[k]);
  }
  // A capture sample beyond the 16-bit range is limited in e_refined, not in its energy.
  capture.view_mut(0, 0)[0] = 40000.0f;
  subtractor.process(rig.buffer.render_buffer(), capture, analyzer, false, out);
  EXPECT_EQ(out[0].e_refined[0], 32767.0f);
  // The unlimited sample alone gives 1.6e9. Limited to 32767 it would give about 1.07e9, and the
  // other 63 samples are too small to close that gap.
  EXPECT_GE(out[0].e2_refined, 40000.0f * 40000.0f * 0.99f);
}

TEST(Subtractor, GainOnlyChangeKeepsFiltersAndDelayChangeRestarts) {
  RenderRig rig;
  rig.push(30);
  Subtractor subtractor(SimdBackend::Fallback, rig.config, 1, 1);
  randomize(subtractor.refined_filter_mut(0), 6);
  const auto before = subtractor.refined_filter(0).partitions();
  subtractor.handle_echo_path_change({true, false, DelayAdjustment::None});
  EXPECT_EQ(subtractor.refined_filter(0).partitions()[0][0].re, before[0][0].re);

  // Leaving the initial state first means the delay change has to bring the start values back: 12
  // partitions, a call count of zero and the initial filter error.
  subtractor.exit_initial_state();
  subtractor.handle_echo_path_change({false, false, DelayAdjustment::NewDetectedDelay});
  EXPECT_EQ(subtractor.refined_filter(0).size_partitions(), 12u);
  EXPECT_EQ(subtractor.refined_gain(0).calls(), 0u);
  EXPECT_FLOAT_EQ(subtractor.refined_gain(0).current().leakage_converged, 0.005f);
  for (float v : subtractor.refined_gain(0).filter_error()) EXPECT_EQ(v, 10000.0f);
}

TEST(Subtractor, CoarseFilterTakesTheRefinedOneAfterFivePoorBlocks) {
  RenderRig rig;
  rig.push(30);
  Subtractor subtractor(SimdBackend::Fallback, rig.config, 1, 1);
  RenderSignalAnalyzer analyzer(rig.config);
  std::vector<SubtractorOutput> out(1);
  Block capture(1, 1);
  // The capture is the newest render block at half amplitude, an echo path of one tap without
  // delay. The render must be pushed first, because the reference x points into the ring.
  const auto run_block = [&] {
    rig.push(1);
    const Block& x = rig.buffer.render_buffer().block(0);
    for (std::size_t k = 0; k < 64; ++k) capture.view_mut(0, 0)[k] = 0.5f * x.view(0, 0)[k];
    subtractor.process(rig.buffer.render_buffer(), capture, analyzer, false, out);
  };
  for (int i = 0; i < 300; ++i) run_block();
  EXPECT_LT(out[0].e2_refined, 1e-3f * out[0].y2);  // a linear echo is learnt

  // Spoil the coarse filter: it is worse than the refined one in every following block, and the
  // fifth poor block in a row copies the refined filter over it and starts the 25-block hangover.
  randomize(subtractor.coarse_filter_mut(0), 9);
  bool copied = false;
  for (int i = 0; i < 5 && !copied; ++i) {
    // The counter may already be above zero when the filter is spoiled, so the copy can come
    // before the fifth pass. Reading the counter first gives the exact expectation: 4 poor blocks
    // plus this one trigger the copy and reset it to 0.
    const std::size_t before = subtractor.poor_coarse_blocks(0);
    run_block();
    ASSERT_GT(out[0].e2_coarse, out[0].e2_refined);
    copied = before + 1 > 4;
    EXPECT_EQ(subtractor.poor_coarse_blocks(0), copied ? 0u : before + 1);
    EXPECT_EQ(subtractor.coarse_reset_hangover(0) == 25, copied);
  }
  ASSERT_TRUE(copied);
  run_block();
  EXPECT_EQ(subtractor.coarse_reset_hangover(0), 24);
  // The coarse filter now works with the refined coefficients, so its error falls below one
  // percent of the capture energy within a single block.
  EXPECT_LT(out[0].e2_coarse, 1e-2f * out[0].y2);
}

TEST(MultiChannelContentDetector, HysteresisTimeoutAndFixedDecision) {
  std::vector<float> a(160, 1.0f), b(160, 1.0f);
  // These containers hold spans into a, b and c, so the vectors must outlive every call that uses
  // them.
  const std::vector<std::vector<std::span<const float>>> same{{a, b}};
  MultiChannelContentDetector d(true, 2, 0.0f, 300, 2.0f);
  EXPECT_FALSE(d.update_detection(same));
  EXPECT_FALSE(d.is_persistent_content());
  std::vector<float> c = b;
  c[7] = 1.5f;
  const std::vector<std::vector<std::span<const float>>> differ{{a, c}};
  int changes = 0;
  // Frames last 10 ms, so the 2 s hysteresis spans 200 of them. The return value is true only on
  // the frame where the decision changes, hence exactly one change.
  for (int i = 0; i < 201; ++i) changes += d.update_detection(differ) ? 1 : 0;
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(d.is_persistent_content());
  // The 300 s timeout equals 30000 equal frames: 29999 keep the decision and the next one reverts
  // it.
  for (int i = 0; i < 29999; ++i) d.update_detection(same);
  EXPECT_TRUE(d.is_persistent_content());
  EXPECT_TRUE(d.update_detection(same));
  EXPECT_FALSE(d.is_persistent_content());

  // With detection off the decision is fixed to persistent, and equal channels cannot change it.
  MultiChannelContentDetector fixed(false, 2, 0.0f, 300, 2.0f);
  EXPECT_TRUE(fixed.is_persistent_content());
  EXPECT_FALSE(fixed.update_detection(same));
  EXPECT_TRUE(fixed.is_persistent_content());

  // Without hysteresis one differing frame is enough. A timeout of 0 means no timeout, shown by
  // 40000 equal frames, more than the 30000 that expired above.
  MultiChannelContentDetector no_timeout(true, 2, 0.0f, 0, 0.0f);
  no_timeout.update_detection(differ);
  EXPECT_TRUE(no_timeout.is_persistent_content());
  for (int i = 0; i < 40000; ++i) no_timeout.update_detection(same);
  EXPECT_TRUE(no_timeout.is_persistent_content());
}

TEST(LinearStageQuality, FindsDelayAndRemovesEchoOnSeededSignals) {
  // 4 s of seeded far end through a 120 ms delayed, 30 ms decaying path at 10 dB echo loss.
  const std::size_t n = 4 * 16000;
  struct Case {
    synthetic::FarEnd kind;
    std::size_t delay;
  };
  for (const Case c : {Case{synthetic::FarEnd::WhiteNoise, 1920},
                       Case{synthetic::FarEnd::SpeechLike, 640}}) {
    const auto x = synthetic::far_end(c.kind, n, 31);
    const auto y = synthetic::convolve(x, synthetic::echo_path(c.delay, 30.0, 10.0, 32));
    std::vector<double> erle;
    for (const SimdBackend backend : {SimdBackend::Fallback, SimdBackend::Sse2}) {
      LinearRunOptions options;
      options.backend = backend;
      // Echo reduction is measured only in the last second. The delay must be found within 500
      // blocks of 64 samples, which is 2 s, so the filters have at least one second to adapt
      // before that.
      options.echo_only_from_s = 3.0;
      options.echo_only_to_s = 4.0;
      const LinearRunReport r = run_linear(x, y, options);
      ASSERT_TRUE(r.delay_samples);
      // The estimate must lead the true delay by 32 to 160 samples: for 1920 it may lie between
      // 1760 and 1888. If it came later than the echo, the start of the echo path would fall
      // before the first filter tap.
      EXPECT_LE(*r.delay_samples + 32, c.delay);
      EXPECT_LE(c.delay, *r.delay_samples + 32 + 128);
      ASSERT_TRUE(r.blocks_to_first_estimate);
      EXPECT_LT(*r.blocks_to_first_estimate, 500u);
      ASSERT_TRUE(r.erle_db);
      EXPECT_GE(*r.erle_db, 15.0);
      for (float v : r.output) ASSERT_TRUE(std::isfinite(v));
      erle.push_back(*r.erle_db);
    }
    // Backends differ only in rounding: the measured quality agrees closely.
    EXPECT_NEAR(erle[0], erle[1], 1.0);
  }
}

}  // namespace
}  // namespace kalmet::aec3
