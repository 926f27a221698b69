// Render (far-end) buffering: the block, spectrum and FFT rings, the decimated copy for the delay
// estimator, and the alignment of their read positions with the capture signal.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kalmet_aec3/aec3_fft.h"
#include "kalmet_aec3/alignment.h"
#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"

namespace kalmet::aec3 {

// Positions reduce (size + i + offset) modulo size; the sum is formed without signed overflow.
std::size_t ring_offset(std::size_t size, std::size_t index, std::int64_t offset);

template <typename T>
struct CircularBuffer {
  std::vector<T> slots;
  std::size_t size = 0;
  std::size_t write = 0;
  std::size_t read = 0;

  CircularBuffer(std::size_t n, const T& value) : slots(n, value), size(n) {}
  std::size_t next_index(std::size_t i) const { return i + 1 == size ? 0 : i + 1; }
  std::size_t prev_index(std::size_t i) const { return i == 0 ? size - 1 : i - 1; }
  std::size_t offset_index(std::size_t i, std::int64_t offset) const {
    return ring_offset(size, i, offset);
  }
};

// Decimated render samples, newest first: the newest sits at `write`, older ones at increasing
// positions; `read` is the newest sample the delay estimator considers.
struct DownsampledRenderBuffer {
  std::vector<float> samples;
  std::size_t size = 0;
  std::size_t write = 0;
  std::size_t read = 0;
  explicit DownsampledRenderBuffer(std::size_t n) : samples(n, 0.0f), size(n) {}
};

using SpectrumSlot = std::vector<std::array<float, SPECTRUM_BINS>>;
using FftSlot = std::vector<FftData>;

// Read-only view of the aligned render rings for one capture block.
class RenderBuffer {
 public:
  RenderBuffer(const CircularBuffer<Block>& blocks, const CircularBuffer<SpectrumSlot>& spectra,
               const CircularBuffer<FftSlot>& ffts)
      : blocks_(blocks), spectra_(spectra), ffts_(ffts) {}

  // Negative offsets reach older blocks.
  const Block& block(std::int32_t offset) const {
    return blocks_.slots[blocks_.offset_index(blocks_.read, offset)];
  }
  // Positive offsets reach older spectra.
  const SpectrumSlot& spectrum(std::int32_t offset) const {
    return spectra_.slots[spectra_.offset_index(spectra_.read, offset)];
  }
  void spectral_sums(std::size_t count_short, std::size_t count_long,
                     std::span<float, SPECTRUM_BINS> out_short,
                     std::span<float, SPECTRUM_BINS> out_long) const;
  const CircularBuffer<FftSlot>& fft_buffer() const { return ffts_; }
  const CircularBuffer<SpectrumSlot>& spectrum_buffer() const { return spectra_; }
  const CircularBuffer<Block>& block_buffer() const { return blocks_; }

 private:
  const CircularBuffer<Block>& blocks_;
  const CircularBuffer<SpectrumSlot>& spectra_;
  const CircularBuffer<FftSlot>& ffts_;
};

enum class RenderBufferEvent : std::uint8_t { None = 0, Underrun = 1, Overrun = 2 };

class RenderDelayBuffer {
 public:
  RenderDelayBuffer(const EchoCanceller3Config& config, std::size_t sample_rate_hz,
                    std::size_t num_render_channels);

  RenderBufferEvent insert(const Block& block);
  RenderBufferEvent prepare_capture();
  void note_skipped_capture() { ++capture_calls_; }
  void reset();
  bool apply_estimated_delay(std::size_t delay_blocks);
  void apply_external_delay();
  bool has_external_delay() const { return external_delay_blocks_.has_value(); }
  void set_external_delay(std::int32_t blocks) { external_delay_blocks_ = blocks; }
  std::int32_t current_delay() const;
  std::optional<std::size_t> delay() const { return delay_; }
  std::size_t max_delay() const;

  RenderBuffer render_buffer() const { return RenderBuffer(blocks_, spectra_, ffts_); }
  const DownsampledRenderBuffer& downsampled() const { return downsampled_; }
  const CircularBuffer<Block>& blocks() const { return blocks_; }
  const CircularBuffer<SpectrumSlot>& spectra() const { return spectra_; }
  const CircularBuffer<FftSlot>& ffts() const { return ffts_; }
  float gain() const { return render_gain_; }
  std::size_t subblock_size() const { return subblock_size_; }

 private:
  std::int32_t latency_blocks() const;
  void apply_total_delay(std::int64_t delay);
  void advance_read();

  std::optional<std::size_t> delay_;
  CircularBuffer<Block> blocks_;
  CircularBuffer<SpectrumSlot> spectra_;
  CircularBuffer<FftSlot> ffts_;
  DownsampledRenderBuffer downsampled_;
  AlignmentMixer mixer_;
  Decimator decimator_;
  std::vector<float> decimated_;
  std::optional<std::int32_t> external_delay_blocks_;
  EchoCanceller3Config config_;
  std::size_t subblock_size_;
  std::size_t filter_headroom_blocks_;
  std::uint64_t capture_calls_ = 0;
  std::uint64_t render_calls_ = 0;
  std::size_t min_latency_ = 0;
  std::size_t excess_check_counter_ = 0;
  float render_gain_;
  std::array<float, BLOCK_SIZE> mixed_{};
  std::array<float, FFT_LENGTH> fft_scratch_{};
  Aec3Fft fft_;
  simd::SimdBackend simd_;
};

}  // namespace kalmet::aec3
