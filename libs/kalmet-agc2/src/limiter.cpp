/*
 * Applies gains to audio frames in place and keeps peaks inside the 16-bit sample range. The
 * limiter measures one smoothed peak level per sub-frame over all channels, maps each level to a
 * gain through a piecewise linear curve, and interpolates between those gains so that each sample
 * gets its own factor. The filter level and the last gain survive between calls, so one instance
 * should see consecutive frames of one stream. GainApplier is separate and ramps linearly between
 * two gains set from outside.
 */
#include "kalmet_agc2/limiter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kalmet::agc2 {

namespace {

// Knots in ascending order, as the binary search in look_up_gain() requires. Entry i of kM and kQ
// holds the slope and offset of the segment starting at kX[i], so the three tables must change
// together.
constexpr std::array<float, InterpolatedGainCurve::kKnots> kX = {
    30057.2969f, 30148.9863f, 30240.6758f, 30424.0527f, 30607.4297f, 30790.8066f, 30974.1836f, 31157.5605f,
    31340.9395f, 31524.3164f, 31707.6934f, 31891.0703f, 32074.4473f, 32257.8242f, 32441.2012f, 32624.5801f,
    32807.957f,  32991.332f,  33174.7109f, 33358.0898f, 33541.4648f, 33724.8438f, 33819.5352f, 34009.5391f,
    34200.0586f, 34389.8164f, 34674.4883f, 35054.375f,  35434.8633f, 35814.8164f, 36195.168f,  36575.0312f};
constexpr std::array<float, InterpolatedGainCurve::kKnots> kM = {
    -3.51523568e-07f, -1.05025163e-06f, -2.08521374e-06f, -3.44300474e-06f, -4.77384947e-06f, -6.07737593e-06f,
    -7.35325784e-06f, -8.60121963e-06f, -9.82101301e-06f, -1.10124338e-05f, -1.21753264e-05f, -1.33095691e-05f,
    -1.44150754e-05f, -1.54917925e-05f, -1.65397068e-05f, -1.75588284e-05f, -1.85491845e-05f, -1.95108678e-05f,
    -2.04439802e-05f, -2.13486273e-05f, -2.22249691e-05f, -2.26537468e-05f, -2.24257092e-05f, -2.22012204e-05f,
    -2.19802096e-05f, -2.1762602e-05f,  -2.13373169e-05f, -2.09248192e-05f, -2.0524596e-05f,  -2.01361545e-05f,
    -1.97590307e-05f, -1.9392779e-05f};
constexpr std::array<float, InterpolatedGainCurve::kKnots> kQ = {
    1.01056588f, 1.03163183f, 1.06292975f, 1.10423923f, 1.14497304f, 1.18510962f, 1.22462904f, 1.26351249f,
    1.30174196f, 1.33930063f, 1.37617326f, 1.41234553f, 1.44780397f, 1.48253655f, 1.51653218f, 1.54978061f,
    1.58227217f, 1.61399937f, 1.64495504f, 1.67513239f, 1.70452619f, 1.71898663f, 1.7112745f,  1.70363975f,
    1.69608116f, 1.68859768f, 1.67385113f, 1.65939128f, 1.64520943f, 1.63129747f, 1.61764741f, 1.60425174f};

std::size_t frame_length(Channels channels) { return channels.empty() ? 0 : channels[0].size(); }

}  // namespace

float dbfs_from_amplitude(float amplitude) {
  // Amplitudes up to 1 share the floor, which avoids the logarithm of zero. There is no jump
  // there, since log10(1) is 0; an amplitude of 10 lies 20 dB above the floor.
  return amplitude <= 1.0f ? kMinLevelDbfs : 20.0f * std::log10(amplitude) + kMinLevelDbfs;
}

GainApplier::GainApplier(bool hard_clip_samples, float initial_gain)
    : hard_clip_samples_(hard_clip_samples), last_gain_(initial_gain), current_gain_(initial_gain) {}

void GainApplier::apply(Channels channels) {
  const auto n = static_cast<std::int32_t>(frame_length(channels));
  if (n != samples_per_channel_) {
    samples_per_channel_ = n;
    inverse_ = 1.0f / static_cast<float>(n);
  }
  if (!(last_gain_ == current_gain_)) {
    // The ramp stops one step short of the new gain, where the next frame begins: from 1 to 2 over
    // four samples the factors are 1, 1.25, 1.5 and 1.75.
    const float step = inverse_ * (current_gain_ - last_gain_);
    for (const auto& ch : channels) {
      float g = last_gain_;
      for (float& v : ch) {
        v = g * v;
        g = step + g;
      }
    }
  } else if (current_gain_ < 0.999969482f || current_gain_ > 1.000030518f) {
    for (const auto& ch : channels) {
      for (float& v : ch) v *= current_gain_;
    }
  }
  // Marks the ramp as finished; without this the next frame would repeat it.
  last_gain_ = current_gain_;
  if (hard_clip_samples_) {
    for (const auto& ch : channels) {
      for (float& v : ch) v = std::clamp(v, -32768.0f, 32767.0f);
    }
  }
}

std::array<float, kSubFrames> FixedDigitalLevelEstimator::compute_level(Channels channels) {
  std::array<float, kSubFrames> envelope{};
  const std::size_t n = frame_length(channels);
  for (const auto& ch : channels) {
    const std::size_t len = std::min(n, ch.size());
    // Channels share one envelope holding the loudest peak of any of them, so they later get the
    // same gain and keep their balance.
    for (std::size_t i = 0; i < kSubFrames; ++i) {
      for (std::size_t j = sub_frame_begin(i, len); j < sub_frame_end(i, len); ++j) {
        const float a = std::fabs(ch[j]);
        if (a > envelope[i]) envelope[i] = a;  // a NaN never wins
      }
    }
  }
  // One sub-frame of look-ahead, each step against the next value before it was raised.
  for (std::size_t i = 0; i + 1 < kSubFrames; ++i) {
    if (envelope[i] < envelope[i + 1]) envelope[i] = envelope[i + 1];
  }
  float l = filter_state_level_;
  std::array<float, kSubFrames> level{};
  for (std::size_t i = 0; i < kSubFrames; ++i) {
    if (envelope[i] > l) {
      l = l * 0.0f + envelope[i];  // instant attack
    } else {
      // Slow release: with silence after a level of 1000, the next sub-frame still reports about
      // 997.1.
      l = l * 0.997125924f + envelope[i] * 0.00287407637f;
    }
    level[i] = l;
  }
  filter_state_level_ = l;
  return level;
}

float InterpolatedGainCurve::look_up_gain(float v) {
  if (v <= kFirstKnot) return 1.0f;
  if (v >= kMaxInputLevel) return 32768.0f / v;
  // Finds the segment whose left knot lies below v. For 33000 the first knot not below it is entry
  // 18, so segment 17 applies: 1.614 - 33000 * 0.0000195109 gives about 0.970. The early return
  // for low levels keeps below from being 0, where the subtraction would wrap.
  const auto below = static_cast<std::size_t>(std::lower_bound(kX.begin(), kX.end(), v) - kX.begin());
  const std::size_t i = below - 1;
  return v * kM[i] + kQ[i];
}

void Limiter::process(Channels channels) {
  const std::size_t n = frame_length(channels);
  if (n > kMaxFrameSize) {
    throw std::invalid_argument("the limiter takes at most 480 samples per channel, got " + std::to_string(n));
  }
  const auto level = estimator_.compute_level(channels);
  // Starting from the last gain of the previous frame keeps the factor continuous across the frame
  // boundary.
  scaling_factors_[0] = last_scaling_factor_;
  for (std::size_t i = 0; i < kSubFrames; ++i) scaling_factors_[i + 1] = InterpolatedGainCurve::look_up_gain(level[i]);

  const std::size_t s = n / kSubFrames;
  const float sl = static_cast<float>(s);
  std::size_t first_linear = 0;
  // Frames shorter than kSubFrames have s = 0 and must skip this branch, which divides by the
  // sub-frame length.
  if (scaling_factors_[0] > scaling_factors_[1] && s > 0) {
    // A falling gain reaches its new value quickly at the start of the frame.
    const float drop = scaling_factors_[0] - scaling_factors_[1];
    for (std::size_t k = 0; k < s; ++k) {
      // The eighth power makes most of the drop happen early: going from 1.0 to 0.9 over 24
      // samples, sample 12 is already at about 0.9004.
      per_sample_scaling_factors_[k] =
          std::pow(1.0f - static_cast<float>(k) / sl, 8.0f) * drop + scaling_factors_[1];
    }
    first_linear = 1;
  }
  for (std::size_t i = first_linear; i < kSubFrames; ++i) {
    const std::size_t begin = sub_frame_begin(i, n), end = sub_frame_end(i, n);
    if (end == begin) continue;
    // The last sub-frame may be longer (the remainder of a frame that is not a multiple of 20):
    // its ramp spans its own length so that it ends at this frame's final gain.
    const float len = i + 1 == kSubFrames ? static_cast<float>(end - begin) : sl;
    const float w = (scaling_factors_[i + 1] - scaling_factors_[i]) / len;
    for (std::size_t k = 0; k < end - begin; ++k) {
      per_sample_scaling_factors_[begin + k] = static_cast<float>(k) * w + scaling_factors_[i];
    }
  }
  for (const auto& ch : channels) {
    const std::size_t len = std::min(n, ch.size());
    for (std::size_t j = 0; j < len; ++j) {
      const float v = per_sample_scaling_factors_[j] * ch[j];
      // The gains follow a smoothed level, so a final clamp guarantees the range for ordinary
      // values. A NaN fails both comparisons and passes through.
      ch[j] = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
    }
  }
  last_scaling_factor_ = scaling_factors_[kSubFrames];
}

}  // namespace kalmet::agc2
