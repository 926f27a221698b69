// Reverberation model: decaying render power, decay estimation from the filter's late part and
// the tail's frequency response.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kalmet_aec3/reverb_model.h"

namespace kalmet::aec3 {
namespace {

using Bins = std::array<float, SPECTRUM_BINS>;

Bins flat(float v) {
  Bins b;
  b.fill(v);
  return b;
}

TEST(ReverbModel, AccumulatesAndDecaysOnlyWithAPositiveDecay) {
  // The first case works out as (0 + 10 x 2) x 0.5 = 10, then (10 + 20) x 0.5 = 15: new power is
  // added before the decay is applied. A zero, negative or NaN decay has to leave the reverb at
  // its initial 0.
  const struct {
    float decay;
    float expected;  // after two updates with power 10 and scaling 2
  } cases[] = {{0.5f, ((0.0f + 20.0f) * 0.5f + 20.0f) * 0.5f},
               {0.0f, 0.0f},
               {-0.5f, 0.0f},
               {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& c : cases) {
    // Fresh models for each case, since the reverb carries over from one update to the next. With
    // equal scaling in every bin, the per-bin and the scalar variant must agree.
    ReverbModel shaped, plain;
    for (int i = 0; i < 2; ++i) {
      shaped.update_reverb(flat(10.0f), flat(2.0f), c.decay);
      plain.update_reverb_no_freq_shaping(flat(10.0f), 2.0f, c.decay);
    }
    EXPECT_FLOAT_EQ(shaped.reverb()[7], c.expected) << c.decay;
    EXPECT_FLOAT_EQ(plain.reverb()[64], c.expected) << c.decay;
  }
  ReverbModel m;
  Bins scaling = flat(1.0f);
  // Bin 3 receives no power and stays at 0 while its neighbour reaches (0 + 4 x 1) x 0.5 = 2, so
  // the scaling has to act bin by bin.
  scaling[3] = 0.0f;
  m.update_reverb(flat(4.0f), scaling, 0.5f);
  EXPECT_EQ(m.reverb()[3], 0.0f);
  EXPECT_EQ(m.reverb()[4], 2.0f);
  m.reset();
  EXPECT_EQ(m.reverb()[4], 0.0f);
}

// A filter with its direct path in block 1 and an exponential tail decaying by `decay` per block.
std::vector<float> reverberant_filter(float decay, std::size_t blocks = 13) {
  std::vector<float> h(blocks * BLOCK_SIZE, 0.0f);
  h[BLOCK_SIZE + 5] = 1.0f;
  // The decay is a power ratio per block, so its square root is the amplitude ratio, spread evenly
  // over the block's taps. With a decay of 0.25 the amplitude halves over one block and the
  // squared taps fall to a quarter.
  const float per_tap = std::sqrt(std::pow(decay, 1.0f / BLOCK_SIZE));
  float a = 0.3f;
  for (std::size_t k = BLOCK_SIZE + 6; k < h.size(); ++k) {
    a *= per_tap;
    h[k] = (k % 2 ? a : -a);
  }
  return h;
}

TEST(ReverbDecayEstimator, FixedDecayWithTheDefaultConfiguration) {
  EchoCanceller3Config config;
  config.echo_path_strength.nearend_decay = 0.5f;
  ReverbDecayEstimator d(config);
  const auto h = reverberant_filter(0.6f);
  // The tail decays by 0.6 per block, yet 2000 updates must leave the decay at 0.83: a positive
  // default is a fixed value and is not estimated.
  for (int i = 0; i < 2000; ++i) d.update(h, 1.0f, 1, true, false);
  EXPECT_EQ(d.decay(false), 0.83f);
  EXPECT_EQ(d.decay(true), 0.5f);  // mild decay during near-end speech when not adaptive
  // A negative default turns on adaptation, with its magnitude as the starting value. The near-end
  // value of 0.5 then no longer applies, so both queries return 0.83.
  config.echo_path_strength.default_decay = -0.83f;
  ReverbDecayEstimator adaptive(config);
  EXPECT_EQ(adaptive.decay(false), 0.83f);
  EXPECT_EQ(adaptive.decay(true), 0.83f);
}

TEST(ReverbDecayEstimator, AdaptiveDecayStaysInRangeAndFallsAtMostThreePercentPerEstimate) {
  EchoCanceller3Config config;
  config.echo_path_strength.default_decay = -0.83f;
  for (const float true_decay : {0.3f, 0.7f, 0.8f}) {
    ReverbDecayEstimator d(config);
    const auto h = reverberant_filter(true_decay);
    float previous = d.decay(false);
    bool moved = false;
    for (int i = 0; i < 3000; ++i) {
      d.update(h, 1.0f, 1, true, false);
      const float now = d.decay(false);
      // From 0.83 one update may go down to 0.97 x 0.83 = 0.8051 at the lowest; the 1e-6 absorbs
      // float rounding.
      EXPECT_GE(now, 0.97f * previous - 1e-6f) << true_decay;
      EXPECT_GE(now, 0.02f);
      EXPECT_LE(now, std::max(0.95f, previous));
      // A decay stuck at 0.83 would meet all the bounds above, so the test also requires at least
      // one change.
      moved = moved || now != previous;
      previous = now;
    }
    EXPECT_TRUE(moved) << true_decay << " ended at " << previous;
    EXPECT_LE(previous, 0.95f);
  }
}

TEST(ReverbDecayEstimator, NonFeasibleBlocksResetTheEstimationButKeepDecayAndGains) {
  EchoCanceller3Config config;
  config.echo_path_strength.default_decay = -0.83f;
  const auto h = reverberant_filter(0.5f);
  struct Case {
    std::int32_t delay;
    bool usable;
    std::size_t taps;
  };
  // Each case breaks one condition for an estimate: a delay of 0, a delay of 10, an unusable
  // filter, or a filter cut from 832 taps to 768.
  const Case cases[] = {{0, true, 832}, {10, true, 832}, {1, false, 832}, {1, true, 768}};
  for (const Case& c : cases) {
    ReverbDecayEstimator d(config);
    for (int i = 0; i < 5; ++i) d.update(h, 1.0f, 1, true, false);
    // Each feasible update moves the analysis on by one block, so there is progress for the next
    // call to discard.
    EXPECT_EQ(d.block_to_analyze(), 5u);
    const std::vector<float> gains(d.previous_gains().begin(), d.previous_gains().end());
    const float decay = d.decay(false);
    d.update(std::span<const float>(h).first(c.taps), 1.0f, c.delay, c.usable, false);
    EXPECT_EQ(d.block_to_analyze(), 0u) << c.delay;
    EXPECT_EQ(d.smoothing_constant(), 0.0f);
    EXPECT_EQ(d.decay(false), decay);
    EXPECT_EQ(std::vector<float>(d.previous_gains().begin(), d.previous_gains().end()), gains);
  }
  // A stationary block changes nothing at all.
  ReverbDecayEstimator d(config);
  for (int i = 0; i < 3; ++i) d.update(h, 1.0f, 1, true, false);
  // Delay 0 and an unusable filter would reset the position to 0 as above, but the stationary flag
  // takes precedence.
  d.update(h, 1.0f, 0, false, true);
  EXPECT_EQ(d.block_to_analyze(), 3u);
}

TEST(ReverbFrequencyResponse, TailShapeFromDirectPathAndLastPartition) {
  std::vector<Bins> response(13, flat(0.0f));
  response[2] = flat(4.0f);
  response[12] = flat(1.0f);
  response[12][10] = 3.0f;
  struct Case {
    bool conservative;
    float quality;
    float average_decay;
  };
  // Ratio of tail to direct-path power over 64 of the 65 bins: 66 / 256 = 0.258. One update moves
  // the average from 0 by 0.2 x quality of the way there, giving 0.0516 for quality 1 and 0.0258
  // for quality 0.5.
  const float avg = (63.0f * 1.0f + 3.0f) / (64.0f * 4.0f);
  for (const Case c : {Case{true, 1.0f, 0.2f * avg}, Case{false, 0.5f, 0.1f * avg}}) {
    ReverbFrequencyResponse r(c.conservative);
    r.update(response, 2, c.quality, false);
    EXPECT_FLOAT_EQ(r.average_decay(), c.average_decay);
    if (c.conservative) {
      // The conservative variant may not fall below the last partition in any bin, which matters
      // most for the raised bin 10.
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) EXPECT_GE(r.tail_response()[k], response[12][k]) << k;
    } else {
      EXPECT_FLOAT_EQ(r.tail_response()[30], 4.0f * c.average_decay);
    }
  }
  // Stationary blocks and a missing quality leave it untouched; a silent direct path pulls the
  // average decay towards 0.
  ReverbFrequencyResponse r(false);
  r.update(response, 2, 1.0f, false);
  const float before = r.average_decay();
  r.update(response, 2, 1.0f, true);
  r.update(response, 2, std::nullopt, false);
  EXPECT_EQ(r.average_decay(), before);
  r.update(response, 5, 1.0f, false);
  // Partition 5 is all zero, so the measured ratio is 0 and a step of 0.2 leaves 80 percent of the
  // old average.
  EXPECT_FLOAT_EQ(r.average_decay(), before * 0.8f);
  // Neighbour smoothing lifts a notch.
  std::vector<Bins> notch(13, flat(0.0f));
  notch[1] = flat(8.0f);
  // With no direct-path power in bin 20, its own product with the average decay is 0; a positive
  // tail there can come from the neighbouring bins alone.
  notch[1][20] = 0.0f;
  notch[12] = flat(1.0f);
  ReverbFrequencyResponse s(false);
  s.update(notch, 1, 1.0f, false);
  EXPECT_GT(s.tail_response()[20], 0.0f);
}

TEST(ReverbModelEstimator, ChannelZeroIsReported) {
  EchoCanceller3Config config;
  ReverbModelEstimator e(config, 2);
  std::vector<std::vector<float>> filters(2, reverberant_filter(0.5f));
  std::vector<std::vector<Bins>> responses(2, std::vector<Bins>(13, flat(1.0f)));
  const std::optional<float> q[] = {1.0f, std::nullopt};
  const std::int32_t delays[] = {1, 1};
  const std::uint8_t usable[] = {1, 1};
  e.update(filters, responses, q, delays, usable, false);
  EXPECT_EQ(e.reverb_decay(false), 0.83f);
  // One update with quality 1 brings the average decay to just 0.2, so 1.0 is the last partition
  // acting as the lower bound. Channel 1 has no quality and contributes no tail update.
  EXPECT_FLOAT_EQ(e.reverb_frequency_response()[10], 1.0f);
}

}  // namespace
}  // namespace kalmet::aec3
