/*
 * Turns a multichannel capture block into one decimated channel in two separate steps. The mixer
 * settles its mode at construction, then copies, averages or picks a channel for each block. Only
 * the picking mode carries state between blocks: per-channel energies, loud-block counts and the
 * current choice. The decimator low-pass filters the whole block before keeping every factor-th
 * sample, because filtering after the drop could no longer remove aliasing.
 */
#include "kalmet_aec3/alignment.h"

#include <string>

#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

using common_audio::BiquadCoefficients;

AlignmentMixer::AlignmentMixer(std::size_t channels, float activity_power_threshold, bool downmix,
                               bool adaptive_selection, bool prefer_first_two)
    : channels_(channels),
      inv_channels_(1.0f / static_cast<float>(channels)),
      strong_threshold_(64.0f * activity_power_threshold),
      prefer_first_two_(prefer_first_two) {
  // The order of the tests sets the priority: a single channel ignores both flags, and downmix
  // wins over adaptive selection.
  if (channels == 1) {
    mode_ = MixingMode::FirstChannel;
  } else if (downmix) {
    mode_ = MixingMode::Average;
  } else if (adaptive_selection) {
    mode_ = MixingMode::Strongest;
    energies_.assign(channels, 0.0f);
  } else {
    mode_ = MixingMode::FirstChannel;
  }
}

void AlignmentMixer::produce_output(const Block& block, std::span<float, BLOCK_SIZE> out) {
  switch (mode_) {
    case MixingMode::FirstChannel: {
      const auto x = block.view(0, 0);
      std::copy(x.begin(), x.end(), out.begin());
      return;
    }
    case MixingMode::Average: {
      const auto x0 = block.view(0, 0);
      std::copy(x0.begin(), x0.end(), out.begin());
      for (std::size_t ch = 1; ch < channels_; ++ch) {
        const auto x = block.view(0, ch);
        for (std::size_t i = 0; i < BLOCK_SIZE; ++i) out[i] += x[i];
      }
      for (auto& v : out) v *= inv_channels_;
      return;
    }
    case MixingMode::Strongest:
      break;
  }
  // The counts only grow, so once either of the first two channels has passed 125 loud blocks the
  // search stays on these two.
  const bool good = prefer_first_two_ && (strong_blocks_[0] > 125 || strong_blocks_[1] > 125);
  const std::size_t n = good ? 2 : channels_;
  ++block_count_;
  for (std::size_t ch = 0; ch < n; ++ch) {
    const auto x = block.view(0, ch);
    float e = 0.0f;
    for (float v : x) e += v * v;
    if (ch < 2 && e > strong_threshold_) ++strong_blocks_[ch];
    // Energies are plain sums for the first 15000 blocks. At block 15000 they are scaled by
    // 1/15000 into means, and from then on each block moves them by 0.0004 of the difference.
    if (block_count_ <= 15000) {
      energies_[ch] += e;
    } else {
      energies_[ch] = energies_[ch] + (e - energies_[ch]) * 0.0004f;
    }
  }
  if (block_count_ == 15000) {
    for (std::size_t ch = 0; ch < n; ++ch) energies_[ch] *= 6.666667e-5f;
  }
  std::size_t strongest = 0;
  for (std::size_t ch = 1; ch < n; ++ch) {
    if (energies_[ch] > energies_[strongest]) strongest = ch;
  }
  // Channels from 2 up stop being updated once good holds, so a selection there is dropped without
  // comparing against its stale energy. Otherwise a challenger needs more than twice the selected
  // energy, which stops flapping: against 10, 19 changes nothing and 21 takes over.
  if (good && selected_ >= 2) {
    selected_ = strongest;
  } else if (energies_[strongest] > 2.0f * energies_[selected_]) {
    selected_ = strongest;
  }
  const auto x = block.view(0, selected_);
  std::copy(x.begin(), x.end(), out.begin());
}

namespace {
constexpr BiquadCoefficients kFactor4AntiAlias[] = {
    {-1.51831949f, 0.633165836f, 0.0180919878f, 0.00320961373f, 0.0180919878f},
    {-1.49784255f, 0.853586674f, 1.0f, -1.24550462f, 1.0f},
    {-1.49791276f, 0.969572365f, 1.0f, -1.42216814f, 1.0f}};
constexpr BiquadCoefficients kNoiseReduction[] = {
    {-1.45424354f, 0.57406193f, 0.757076383f, -1.51415277f, 0.757076383f}};
constexpr BiquadCoefficients kFactor8Stage = {-1.52036297f, 0.793390453f, 0.103304781f, 0.0f,
                                              -0.103304781f};
constexpr BiquadCoefficients kFactor8AntiAlias[] = {kFactor8Stage, kFactor8Stage, kFactor8Stage,
                                                    kFactor8Stage, kFactor8Stage};
}  // namespace

// Any factor other than 4 gets the factor 8 anti-alias set, and only factor 8 goes without the
// noise reduction stage.
Decimator::Decimator(std::size_t factor)
    : anti_alias_(factor == 4 ? std::span<const BiquadCoefficients>(kFactor4AntiAlias)
                              : std::span<const BiquadCoefficients>(kFactor8AntiAlias)),
      noise_reduction_(factor == 8 ? std::span<const BiquadCoefficients>()
                                   : std::span<const BiquadCoefficients>(kNoiseReduction)),
      factor_(factor) {
  if (factor == 0) common_audio::fail("attempt to divide by zero");
}

void Decimator::decimate(std::span<const float, BLOCK_SIZE> in, std::span<float> out) {
  anti_alias_.process(in, scratch_);
  if (!noise_reduction_.stages().empty()) noise_reduction_.process_in_place(scratch_);
  // The size of out decides how many samples are taken. With factor 4, 16 outputs read indices 0
  // to 60, and a 17th would need index 64 and fails.
  for (std::size_t j = 0; j < out.size(); ++j) {
    const std::size_t idx = j * factor_;
    if (idx >= BLOCK_SIZE) common_audio::fail("decimator output longer than 64 / factor");
    out[j] = scratch_[idx];
  }
}

}  // namespace kalmet::aec3
