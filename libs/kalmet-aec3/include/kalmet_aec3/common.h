// Shared constants, the multi-band block container, the frame/block converters and small helpers
// of the echo canceller. Broken preconditions throw std::invalid_argument (see
// kalmet_common_audio/checks.h): they are internal invariants that validated formats never break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kalmet::aec3 {

inline constexpr std::size_t BLOCK_SIZE = 64;
inline constexpr std::size_t FFT_LENGTH = 128;
inline constexpr std::size_t SPECTRUM_BINS = 65;
inline constexpr std::size_t SUB_FRAME_LENGTH = 80;
inline constexpr std::size_t BAND_RATE_HZ = 16000;
inline constexpr std::size_t BLOCKS_PER_SECOND = 250;
inline constexpr std::size_t MATCHED_FILTER_WINDOW_SUB_BLOCKS = 32;
inline constexpr std::size_t MATCHED_FILTER_ALIGNMENT_SHIFT_SUB_BLOCKS = 24;

// Bands for a full-band rate (16000 -> 1, 32000 -> 2, 48000 -> 3).
constexpr std::size_t num_bands_for_rate(std::size_t sample_rate_hz) {
  return sample_rate_hz / BAND_RATE_HZ;
}

// Samples of the downsampled render buffer; a factor of 0 or above 64 throws.
std::size_t downsampled_buffer_size(std::size_t down_sampling_factor,
                                    std::size_t matched_filter_count);
// Blocks of the render rings; a factor of 0 or above 64 throws.
std::size_t render_delay_buffer_size(std::size_t down_sampling_factor,
                                     std::size_t matched_filter_count,
                                     std::size_t filter_length_blocks);

// Base-2 logarithm approximation from the float's bit pattern; meaningful for positive finite x.
float fast_log2(float x);

// One block of 64 samples per band and channel, band-major.
class Block {
 public:
  Block() = default;
  Block(std::size_t num_bands, std::size_t num_channels)
      : data_(num_bands * num_channels * BLOCK_SIZE, 0.0f),
        num_bands_(num_bands),
        num_channels_(num_channels) {}

  std::size_t num_bands() const { return num_bands_; }
  std::size_t num_channels() const { return num_channels_; }

  std::span<const float, BLOCK_SIZE> view(std::size_t band, std::size_t channel) const;
  std::span<float, BLOCK_SIZE> view_mut(std::size_t band, std::size_t channel);
  std::span<float> data() { return data_; }
  std::span<const float> data() const { return data_; }

 private:
  std::vector<float> data_;
  std::size_t num_bands_ = 0;
  std::size_t num_channels_ = 0;
};

enum class DelayAdjustment : std::uint8_t { None = 0, BufferFlush = 1, NewDetectedDelay = 2 };

struct EchoPathVariability {
  bool gain_change = false;
  bool clock_drift = false;
  DelayAdjustment delay_change = DelayAdjustment::None;
  bool audio_path_changed() const { return gain_change || delay_change != DelayAdjustment::None; }
};

// Per band, per channel slices of one sub-frame.
using SubFrameView = std::vector<std::vector<std::span<const float>>>;
using SubFrameViewMut = std::vector<std::vector<std::span<float>>>;

// Turns 80-sample sub-frames into 64-sample blocks (16 samples more buffered per call).
class FrameBlocker {
 public:
  FrameBlocker(std::size_t num_bands, std::size_t num_channels);
  void insert_sub_frame_and_extract_block(const SubFrameView& sub_frame, Block& block);
  bool is_block_available() const;
  void extract_block(Block& block);
  std::size_t buffered(std::size_t band, std::size_t channel) const {
    return buffer_[band][channel].size();
  }

 private:
  std::vector<std::vector<std::vector<float>>> buffer_;
  std::size_t num_bands_;
  std::size_t num_channels_;
};

// Turns processed 64-sample blocks back into 80-sample sub-frames; starts with 64 zeros, so the
// output lags the blocker's input by exactly one block.
class BlockFramer {
 public:
  BlockFramer(std::size_t num_bands, std::size_t num_channels);
  void insert_block_and_extract_sub_frame(const Block& block, const SubFrameViewMut& sub_frame);
  void insert_block(const Block& block);

 private:
  std::vector<std::vector<std::vector<float>>> buffer_;
  std::size_t num_bands_;
  std::size_t num_channels_;
};

}  // namespace kalmet::aec3
