/*
 * Splits full-band audio into two or three bands of 160 samples per frame and joins them again.
 * Two bands use a pair of all-pass chains implemented here, while three bands are handed to
 * ThreeBandFilterBank. Analysis and synthesis keep separate history per channel in the two-band
 * case, so frames must be passed in order in each direction.
 */
#include "kalmet/splitting_filter.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kalmet {

namespace {

constexpr std::size_t kBand = 160;
constexpr float kChainA[3] = {6418.0f / 65536.0f, 36982.0f / 65536.0f, 57261.0f / 65536.0f};
constexpr float kChainB[3] = {21333.0f / 65536.0f, 49062.0f / 65536.0f, 63010.0f / 65536.0f};

// Runs three first-order all-pass sections, y[k] = x[k-1] + a * (x[k] - y[k-1]), and saves the
// last input and output of each for the next block. Stages 2 and 3 work in place on out, which is
// possible because each sample is read before it is overwritten.
template <typename State>
void all_pass_chain(const float* coeffs, std::array<State, 3>& states, const float* in, float* out) {
  // Stage 1 over the whole block, then stage 2 over its output, then stage 3.
  const float* src = in;
  for (std::size_t s = 0; s < 3; ++s) {
    const float a = coeffs[s];
    float x1 = states[s].x1, y1 = states[s].y1;
    for (std::size_t k = 0; k < kBand; ++k) {
      const float x = src[k];
      const float y = x1 + a * (x - y1);
      x1 = x;
      y1 = y;
      out[k] = y;
    }
    states[s].x1 = x1;
    states[s].y1 = y1;
    src = out;
  }
}

// These checks come before any sample is touched; the fixed loops and the 480-sample spans below
// rely on the sizes verified here.
void check_sizes(const common_audio::ChannelBuffer& full, const common_audio::ChannelBuffer& bands,
                 std::size_t num_bands, std::size_t num_channels) {
  if (full.num_frames() != kBand * num_bands || bands.num_frames_per_band() != kBand ||
      bands.num_bands() != num_bands) {
    throw std::logic_error("splitting filter: wrong frame counts (" +
                           std::to_string(full.num_frames()) + " full-band frames, " +
                           std::to_string(bands.num_frames_per_band()) + " per band)");
  }
  if (full.num_allocated_channels() < num_channels || bands.num_allocated_channels() < num_channels) {
    throw std::logic_error("splitting filter: too few channels");
  }
}

}  // namespace

SplittingFilter::SplittingFilter(std::size_t num_channels, std::size_t num_bands)
    : num_bands_(num_bands), num_channels_(num_channels) {
  // Only the state for the chosen band count is allocated; the other vector stays empty.
  if (num_bands == 2) {
    two_band_.resize(num_channels);
  } else if (num_bands == 3) {
    three_band_.resize(num_channels);
  } else {
    throw std::invalid_argument("num_bands must be 2 or 3");
  }
}

void SplittingFilter::analysis(const common_audio::ChannelBuffer& full,
                               common_audio::ChannelBuffer& bands) {
  check_sizes(full, bands, num_bands_, num_channels_);
  for (std::size_t c = 0; c < num_channels_; ++c) {
    const auto x = full.channel(c);
    if (num_bands_ == 3) {
      // The three bands of a channel are passed as one run of 480 samples, which depends on their
      // being stored back to back.
      three_band_[c].analysis(std::span<const float, 480>(x.data(), 480),
                              std::span<float, 480>(bands.channel(c).data(), 480));
      continue;
    }
    float even[kBand], odd[kBand], a[kBand], b[kBand];
    for (std::size_t k = 0; k < kBand; ++k) {
      even[k] = x[2 * k];
      odd[k] = x[2 * k + 1];
    }
    // Odd samples go through chain A and even ones through chain B. In the low band the two
    // branches add up, and in the high band they cancel: a = 3 and b = 1 give low = 2 and high =
    // 1.
    TwoBandState& st = two_band_[c];
    all_pass_chain(kChainA, st.analysis_a, odd, a);
    all_pass_chain(kChainB, st.analysis_b, even, b);
    auto low = bands.band(c, 0);
    auto high = bands.band(c, 1);
    for (std::size_t k = 0; k < kBand; ++k) {
      low[k] = (a[k] + b[k]) * 0.5f;
      high[k] = (a[k] - b[k]) * 0.5f;
    }
  }
}

void SplittingFilter::synthesis(const common_audio::ChannelBuffer& bands,
                                common_audio::ChannelBuffer& full) {
  check_sizes(full, bands, num_bands_, num_channels_);
  for (std::size_t c = 0; c < num_channels_; ++c) {
    auto x = full.channel(c);
    if (num_bands_ == 3) {
      three_band_[c].synthesis(std::span<const float, 480>(bands.channel(c).data(), 480),
                               std::span<float, 480>(x.data(), 480));
      continue;
    }
    const auto low = bands.band(c, 0);
    const auto high = bands.band(c, 1);
    float s[kBand], t[kBand], p[kBand], q[kBand];
    for (std::size_t k = 0; k < kBand; ++k) {
      // Undoes the sum and difference of analysis: low = 2 and high = 1 give back 3 for the odd
      // branch and 1 for the even one.
      s[k] = low[k] + high[k];
      t[k] = low[k] - high[k];
    }
    TwoBandState& st = two_band_[c];
    // The chains are swapped compared with analysis, so each branch passes through both A and B
    // and ends up with the same phase response. Without the swap the two halves would not line up
    // when interleaved.
    all_pass_chain(kChainB, st.synthesis_b, s, p);
    all_pass_chain(kChainA, st.synthesis_a, t, q);
    for (std::size_t k = 0; k < kBand; ++k) {
      // q carries the even samples and p the odd ones. Filtering can overshoot, so the result is
      // limited to the 16-bit range.
      x[2 * k] = std::clamp(q[k], -32768.0f, 32767.0f);
      x[2 * k + 1] = std::clamp(p[k], -32768.0f, 32767.0f);
    }
  }
}

// Compares exactly, so even a tiny remainder of earlier audio counts as non-zero. Both kinds of
// state are visited, and the unused one is empty and has no effect.
bool SplittingFilter::state_is_zero() const {
  for (const TwoBandState& st : two_band_) {
    for (const auto* chain : {&st.analysis_a, &st.analysis_b, &st.synthesis_b, &st.synthesis_a}) {
      for (const AllPassState& s : *chain) {
        if (s.x1 != 0.0f || s.y1 != 0.0f) return false;
      }
    }
  }
  for (const ThreeBandFilterBank& bank : three_band_) {
    if (!bank.state_is_zero()) return false;
  }
  return true;
}

}  // namespace kalmet
