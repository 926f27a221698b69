/*
 * Decides for each frequency bin whether the render signal is just steady noise, so that its echo
 * can be given no weight. EchoAudibility::update feeds the render spectra written since its last
 * call into a running noise estimate, then compares a 13-block window of render power with that
 * estimate. residual_echo_scaling turns the outcome into factors of 0 or 1. Noise tracking waits
 * until loud enough render has been seen, and the write positions kept between calls decide which
 * slots count as new.
 */
#include "kalmet_aec3/echo_audibility.h"

#include <algorithm>
#include <cmath>

namespace kalmet::aec3 {

namespace {
constexpr std::size_t kWindowBlocks = 13;
constexpr std::int32_t kHangoverBlocks = 12;
constexpr float kNoiseFloor = 10.0f;
}  // namespace

void StationarityEstimator::update_noise_estimator(const SpectrumSlot& spectra) {
  if (spectra.empty()) return;
  Bins x = spectra[0];
  if (spectra.size() > 1) {
    for (std::size_t ch = 1; ch < spectra.size(); ++ch) {
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) x[k] += spectra[ch][k];
    }
    const float scale = 1.0f / static_cast<float>(spectra.size());
    for (float& v : x) v *= scale;
  }
  const std::size_t c = ++block_counter_;
  // Each of the first 20 blocks adds a twentieth of its power, so 20 blocks at 1000 add 1000 in
  // total.
  if (c <= 20) {
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) noise_spectrum_[k] += 0.05f * x[k];
    return;
  }
  // The step size falls linearly from 0.04 at block 20 to 0.004 at block 520, for example 0.022 at
  // block 270, and then stays there.
  const float alpha = c > 520 ? 0.004f : 0.04f - 7.1999995e-5f * static_cast<float>(c - 20);
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    float& n = noise_spectrum_[k];
    if (n < x[k]) {
      // Rises are slowed by the ratio of noise to input, so loud bursts hardly lift the estimate.
      // With n 100, x 2000 and alpha 0.004 the step is 0.0002, cut to 0.00002 after block 500.
      float a = (n / x[k]) * alpha;
      if (c > 500 && 10.0f * n < x[k]) a = 0.1f * a;
      n = a * (x[k] - n) + n;
    } else {
      n = std::max(alpha * (x[k] - n) + n, kNoiseFloor);
    }
  }
}

void StationarityEstimator::update_stationarity_flags(const CircularBuffer<SpectrumSlot>& ring,
                                                      const Bins& average_reverb, std::size_t idx_current,
                                                      std::size_t num_lookahead) {
  // Higher indices hold older spectra here, and the walk goes towards newer ones. With a lookahead
  // of 5 it starts 7 slots back and covers 7 older blocks, the current one and 5 newer.
  const std::size_t first = num_lookahead < kWindowBlocks - 1
                                ? ring.offset_index(idx_current, static_cast<std::int64_t>(kWindowBlocks - 1 - num_lookahead))
                                : idx_current;
  Bins acc{};
  std::size_t idx = first;
  for (std::size_t b = 0; b < kWindowBlocks; ++b) {
    const SpectrumSlot& slot = ring.slots[idx];
    const float scale = slot.empty() ? 0.0f : 1.0f / static_cast<float>(slot.size());
    for (const auto& s : slot) {
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) acc[k] += s[k] * scale;
    }
    idx = ring.prev_index(idx);
  }
  std::array<bool, SPECTRUM_BINS> raw{};
  bool all = true;
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    acc[k] += average_reverb[k];
    raw[k] = (noise_spectrum_[k] * static_cast<float>(kWindowBlocks)) * 10.0f > acc[k];
    all = all && raw[k];
  }
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    // Hangovers count down only when every bin passes; otherwise failing bins restart at 12 and
    // passing bins keep their count.
    if (all) {
      hangovers_[k] = std::max(hangovers_[k] - 1, 0);
    } else if (!raw[k]) {
      hangovers_[k] = kHangoverBlocks;
    }
  }
  for (std::size_t k = 1; k + 1 < SPECTRUM_BINS; ++k) flags_[k] = raw[k - 1] && raw[k] && raw[k + 1];
  flags_[0] = flags_[1];
  flags_[SPECTRUM_BINS - 1] = flags_[SPECTRUM_BINS - 2];
}

bool StationarityEstimator::is_block_stationary() const {
  std::size_t n = 0;
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) n += is_stationary(k) ? 1 : 0;
  // The factor is 1/65, so at least 49 of the 65 bins must be stationary (48 give 0.738).
  return static_cast<float>(n) * 0.015384615f > 0.75f;
}

bool EchoAudibility::render_too_low(const CircularBuffer<Block>& blocks) {
  const std::size_t write = blocks.write;
  bool too_low = false;
  if (write == render_block_write_prev_ || blocks.slots.empty() || blocks.slots[0].num_channels() == 0) {
    too_low = true;
  } else {
    // The scan stops at the first block whose peak is below 10, so one quiet block makes the whole
    // batch count as too low.
    for (std::size_t idx = render_block_write_prev_; idx != write && !too_low; idx = blocks.next_index(idx)) {
      const Block& b = blocks.slots[idx];
      float peak = 0.0f;
      for (std::size_t ch = 0; ch < b.num_channels(); ++ch) {
        for (float v : b.view(0, ch)) peak = std::max(peak, std::fabs(v));
      }
      too_low = peak < 10.0f;
    }
  }
  render_block_write_prev_ = write;
  return too_low;
}

void EchoAudibility::update(const RenderBuffer& render, const Bins& average_reverb,
                            std::int32_t min_channel_delay_blocks, bool external_delay_seen) {
  const auto& spectra = render.spectrum_buffer();
  if (!render_spectrum_write_prev_) {
    render_spectrum_write_prev_ = spectra.write;
    render_block_write_prev_ = render.block_buffer().write;
  } else {
    if (!non_zero_render_seen_ && !external_delay_seen) {
      non_zero_render_seen_ = !render_too_low(render.block_buffer());
    }
    if (non_zero_render_seen_) {
      for (std::size_t idx = *render_spectrum_write_prev_; idx != spectra.write; idx = spectra.prev_index(idx)) {
        stationarity_.update_noise_estimator(spectra.slots[idx]);
      }
    }
    render_spectrum_write_prev_ = spectra.write;
  }
  if (external_delay_seen || use_render_stationarity_at_init_) {
    const auto& ffts = render.fft_buffer();
    // Distance from write up to read with wraparound: read 2, write 95 and size 100 give 7, and
    // equal positions give the full size.
    const std::size_t headroom =
        ffts.write < ffts.read ? ffts.read - ffts.write : ffts.read + ffts.size - ffts.write;
    const std::int64_t lookahead =
        std::max<std::int64_t>(static_cast<std::int64_t>(headroom) - min_channel_delay_blocks + 1, 0);
    const std::size_t idx_current = spectra.offset_index(spectra.read, min_channel_delay_blocks);
    stationarity_.update_stationarity_flags(spectra, average_reverb, idx_current,
                                            static_cast<std::size_t>(lookahead));
  }
}

void EchoAudibility::residual_echo_scaling(bool filter_has_had_time_to_converge, Bins& out) const {
  if (!filter_has_had_time_to_converge && !use_render_stationarity_at_init_) {
    out.fill(1.0f);
    return;
  }
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) out[k] = stationarity_.is_stationary(k) ? 0.0f : 1.0f;
}

}  // namespace kalmet::aec3
