/*
 * Keeps recent render audio in four rings, as blocks, spectra, FFTs and decimated samples, and
 * places their read positions so that render lines up with capture. insert() fills all four;
 * prepare_capture() then consumes one block per capture call, after which a delay may be applied.
 * The block ring is written forwards and the other three backwards, so the same delay is an offset
 * of opposite sign. Latency is the unread decimated data, and the total delay is that latency plus
 * the aligned delay.
 */
#include "kalmet_aec3/render_delay_buffer.h"

#include <algorithm>

#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

std::size_t ring_offset(std::size_t size, std::size_t index, std::int64_t offset) {
  if (size == 0) common_audio::fail("attempt to calculate the remainder with a divisor of zero");
  // Formed in 64 bits so nothing wraps; a negative sum is reduced to its true residue.
  const std::int64_t sum =
      static_cast<std::int64_t>(size) + static_cast<std::int64_t>(index) + offset;
  const std::int64_t m = static_cast<std::int64_t>(size);
  // The remainder of a negative sum is negative in C++: size 10, index 1 and offset -25 give -14,
  // remainder -4 and result 6.
  const std::int64_t r = sum % m;
  return static_cast<std::size_t>(r < 0 ? r + m : r);
}

void RenderBuffer::spectral_sums(std::size_t count_short, std::size_t count_long,
                                 std::span<float, SPECTRUM_BINS> out_short,
                                 std::span<float, SPECTRUM_BINS> out_long) const {
  std::fill(out_short.begin(), out_short.end(), 0.0f);
  std::size_t position = spectra_.read;
  for (std::size_t j = 0; j < count_short; ++j) {
    for (const auto& channel : spectra_.slots[position]) {
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) out_short[k] += channel[k];
    }
    position = spectra_.next_index(position);
  }
  // The long sum continues from the short one, so shared slots are read once: counts 2 and 5 add
  // slots 0 and 1 to both and slots 2 to 4 to the long sum only. A long count not above the short
  // one yields the short sum.
  std::copy(out_short.begin(), out_short.end(), out_long.begin());
  for (std::size_t j = count_short; j < count_long; ++j) {
    for (const auto& channel : spectra_.slots[position]) {
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) out_long[k] += channel[k];
    }
    position = spectra_.next_index(position);
  }
}

namespace {
std::size_t checked_subblock(std::size_t factor) {
  // A factor above the block size would make the sub-block 0, which latency_blocks() later divides
  // by.
  if (factor == 0 || factor > BLOCK_SIZE) common_audio::fail("attempt to divide by zero");
  return BLOCK_SIZE / factor;
}
}  // namespace

RenderDelayBuffer::RenderDelayBuffer(const EchoCanceller3Config& config,
                                     std::size_t sample_rate_hz, std::size_t num_render_channels)
    : blocks_(render_delay_buffer_size(config.delay.down_sampling_factor,
                                       config.delay.matched_filter_count,
                                       config.filter.refined.length_blocks),
              Block(num_bands_for_rate(sample_rate_hz), num_render_channels)),
      spectra_(blocks_.size, SpectrumSlot(num_render_channels, std::array<float, SPECTRUM_BINS>{})),
      ffts_(blocks_.size, FftSlot(num_render_channels)),
      downsampled_(downsampled_buffer_size(config.delay.down_sampling_factor,
                                           config.delay.matched_filter_count)),
      mixer_(num_render_channels, config.delay.render_mixing.activity_power_threshold,
             config.delay.render_mixing.downmix, config.delay.render_mixing.adaptive_selection,
             config.delay.render_mixing.prefer_first_two_channels),
      decimator_(config.delay.down_sampling_factor),
      decimated_(checked_subblock(config.delay.down_sampling_factor), 0.0f),
      config_(config),
      subblock_size_(checked_subblock(config.delay.down_sampling_factor)),
      filter_headroom_blocks_(config.filter.refined.length_blocks),
      render_gain_(aec3::render_gain(config)),
      simd_(simd::detect()) {
  delay_ = config.delay.default_delay_blocks;
  reset();
}

std::int32_t RenderDelayBuffer::latency_blocks() const {
  // The size is added first so the unsigned difference cannot wrap: size 2000, read 32 and write
  // 1968 leave 64 samples, or 4 blocks of 16.
  const std::uint64_t l =
      ((downsampled_.size + downsampled_.read - downsampled_.write) % downsampled_.size) /
      subblock_size_;
  return static_cast<std::int32_t>(l);
}

std::int32_t RenderDelayBuffer::current_delay() const {
  // Distance from the newest spectrum to the read position, less the latency. With size 20, read
  // 3, write 18 and latency 2 this is 5 - 2 = 3; it can be negative.
  std::int64_t d = static_cast<std::int64_t>(spectra_.read) - static_cast<std::int64_t>(spectra_.write);
  if (spectra_.read < spectra_.write) d += static_cast<std::int64_t>(spectra_.size);
  return static_cast<std::int32_t>(d - latency_blocks());
}

std::size_t RenderDelayBuffer::max_delay() const {
  // Leaves a filter length of older blocks behind the read position, so the filter's history stays
  // inside the ring.
  return blocks_.size - 1 - filter_headroom_blocks_;
}

void RenderDelayBuffer::apply_total_delay(std::int64_t d) {
  // The three rings must move together, or a block would be paired with the spectrum of another.
  blocks_.read = ring_offset(blocks_.size, blocks_.write, -d);
  spectra_.read = ring_offset(spectra_.size, spectra_.write, d);
  ffts_.read = ring_offset(ffts_.size, ffts_.write, d);
}

// Moves only read positions and counters; the stored audio and write positions stay.
void RenderDelayBuffer::reset() {
  min_latency_ = 0;
  excess_check_counter_ = 0;
  // Leaves one sub-block unread, a latency of one block.
  downsampled_.read = ring_offset(downsampled_.size, downsampled_.write,
                                  static_cast<std::int64_t>(subblock_size_));
  if (external_delay_blocks_) {
    const std::int32_t e = *external_delay_blocks_;
    // An external delay of 6 gives a total of 4, which less the latency of 1 makes delay_ 3;
    // values below 4 give a total of 1.
    std::int64_t d = e >= 4 ? static_cast<std::int64_t>(e) - 2 : 1;
    d = std::min<std::int64_t>(d, static_cast<std::int64_t>(max_delay()));
    apply_total_delay(d);
    const std::int32_t current = current_delay();
    delay_ = current < 0 ? 0 : static_cast<std::size_t>(current);
  } else {
    apply_total_delay(static_cast<std::int64_t>(config_.delay.default_delay_blocks));
    // With no delay set, the next estimate is applied whatever its value.
    delay_.reset();
  }
}

RenderBufferEvent RenderDelayBuffer::insert(const Block& block) {
  ++render_calls_;
  downsampled_.write = ring_offset(downsampled_.size, downsampled_.write,
                                   -static_cast<std::int64_t>(subblock_size_));
  const std::size_t previous = blocks_.write;
  blocks_.write = blocks_.next_index(blocks_.write);
  spectra_.write = spectra_.prev_index(spectra_.write);
  ffts_.write = ffts_.prev_index(ffts_.write);
  // Tested right after the write positions move: equality here means the writer has caught up with
  // the reader.
  const bool overrun =
      downsampled_.read == downsampled_.write || blocks_.read == blocks_.write;

  Block& slot = blocks_.slots[blocks_.write];
  for (std::size_t b = 0; b < slot.num_bands(); ++b) {
    for (std::size_t c = 0; c < slot.num_channels(); ++c) {
      const auto in = block.view(b, c);
      auto out = slot.view_mut(b, c);
      std::copy(in.begin(), in.end(), out.begin());
    }
  }
  // Applied before mixing and the FFT, so all four rings hold the scaled signal.
  if (!(render_gain_ == 1.0f)) {
    for (float& v : slot.data()) v *= render_gain_;
  }

  mixer_.produce_output(slot, mixed_);
  decimator_.decimate(mixed_, decimated_);
  for (std::size_t i = 0; i < subblock_size_; ++i) {
    // Stored in reverse, so indices rise from newer to older samples, as the matched filter
    // expects.
    downsampled_.samples[(downsampled_.write + i) % downsampled_.size] =
        decimated_[subblock_size_ - 1 - i];
  }

  const Block& prev = blocks_.slots[previous];
  for (std::size_t ch = 0; ch < slot.num_channels(); ++ch) {
    const auto old = prev.view(0, ch);
    const auto cur = slot.view(0, ch);
    // The transform spans the previous and the current block of the lowest band. The previous
    // block was scaled when it was inserted.
    std::copy(old.begin(), old.end(), fft_scratch_.begin());
    std::copy(cur.begin(), cur.end(), fft_scratch_.begin() + BLOCK_SIZE);
    FftData& x = ffts_.slots[ffts_.write][ch];
    fft_.fft(fft_scratch_, x);
    x.spectrum(simd_, spectra_.slots[spectra_.write][ch]);
  }

  // Reset only after the new block is stored, so the new read positions refer to complete data.
  if (overrun) {
    reset();
    return RenderBufferEvent::Overrun;
  }
  return RenderBufferEvent::None;
}

void RenderDelayBuffer::advance_read() {
  // At the newest block the reader stays put and serves that block again.
  if (blocks_.read == blocks_.write) return;
  blocks_.read = blocks_.next_index(blocks_.read);
  spectra_.read = spectra_.prev_index(spectra_.read);
  ffts_.read = ffts_.prev_index(ffts_.read);
}

RenderBufferEvent RenderDelayBuffer::prepare_capture() {
  ++capture_calls_;
  const std::int32_t l = latency_blocks();
  const std::size_t lu = static_cast<std::size_t>(l);
  min_latency_ = std::min(min_latency_, lu);
  ++excess_check_counter_;
  bool excess = false;
  if (excess_check_counter_ >= config_.render_buffering.excess_check_interval_blocks) {
    // Judges the lowest latency of the interval, so a short burst does not trigger it: with a
    // limit of 8, latencies that never fall below 9 do. After a reset the minimum starts at 0,
    // which rules out a trigger in the first interval.
    excess = min_latency_ > config_.render_buffering.max_excess_blocks;
    min_latency_ = lu;
    excess_check_counter_ = 0;
  }
  if (excess) {
    reset();
    return RenderBufferEvent::Overrun;
  }
  if (downsampled_.read == downsampled_.write) {
    advance_read();
    // The block readers advance while the latency stays at 0, so the aligned delay shrinks by one
    // block.
    if (delay_ && *delay_ > 0) *delay_ -= 1;
    return RenderBufferEvent::Underrun;
  }
  downsampled_.read = ring_offset(downsampled_.size, downsampled_.read,
                                  -static_cast<std::int64_t>(subblock_size_));
  advance_read();
  return RenderBufferEvent::None;
}

bool RenderDelayBuffer::apply_estimated_delay(std::size_t d) {
  if (delay_ && *delay_ == d) return false;
  // The requested value is stored, not the clamped one, so repeating a too large estimate does not
  // count as a change.
  delay_ = d;
  std::int64_t total = static_cast<std::int64_t>(latency_blocks()) + static_cast<std::int64_t>(d);
  total = std::max<std::int64_t>(total, 0);
  total = std::min<std::int64_t>(total, static_cast<std::int64_t>(max_delay()));
  apply_total_delay(total);
  return true;
}

void RenderDelayBuffer::apply_external_delay() {
  if (!external_delay_blocks_) return;
  // The call counts stand in for the latency: external delay 6 with 105 render and 100 capture
  // calls gives 11, less the headroom in whole blocks.
  std::int64_t d = static_cast<std::int64_t>(*external_delay_blocks_) +
                   static_cast<std::int64_t>(render_calls_) -
                   static_cast<std::int64_t>(capture_calls_) -
                   static_cast<std::int64_t>(config_.delay.headroom_samples / BLOCK_SIZE);
  // Clamped like an estimated delay: an unclamped value would wrap the read positions onto
  // blocks that were never written or already overwritten.
  d = std::clamp<std::int64_t>(d, 0, static_cast<std::int64_t>(max_delay()));
  apply_total_delay(d);
}

}  // namespace kalmet::aec3
