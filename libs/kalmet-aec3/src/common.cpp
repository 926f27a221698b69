/*
 * Provides buffer sizes, a fast logarithm, access to block samples, and the regrouping of audio
 * between sub-frames and blocks. FrameBlocker cuts sub-frames into blocks and BlockFramer joins
 * blocks back into sub-frames. Both keep the samples that did not fit, per band and channel, for
 * the next call. Since the two lengths differ, that remainder drifts, and the caller has to add an
 * extra block extraction or insertion whenever it reaches its limit.
 */
#include "kalmet_aec3/common.h"

#include <bit>
#include <cstring>
#include <string>

#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

using common_audio::fail;

namespace {
// Integer division gives 0 for a factor above the block size, which is why
// render_delay_buffer_size checks the result before dividing by it.
std::size_t subblock(std::size_t factor) {
  if (factor == 0) fail("attempt to divide by zero");
  return BLOCK_SIZE / factor;
}
}  // namespace

std::size_t downsampled_buffer_size(std::size_t down_sampling_factor,
                                    std::size_t matched_filter_count) {
  return subblock(down_sampling_factor) *
         (MATCHED_FILTER_ALIGNMENT_SHIFT_SUB_BLOCKS * matched_filter_count +
          MATCHED_FILTER_WINDOW_SUB_BLOCKS + 1);
}

// Dividing by the sub-block length turns samples back into a count of sub-blocks, so the result is
// the same for every factor that leaves a non-empty sub-block.
std::size_t render_delay_buffer_size(std::size_t down_sampling_factor,
                                     std::size_t matched_filter_count,
                                     std::size_t filter_length_blocks) {
  const std::size_t samples = downsampled_buffer_size(down_sampling_factor, matched_filter_count);
  const std::size_t sub = subblock(down_sampling_factor);
  if (sub == 0) fail("attempt to divide by zero");
  return samples / sub + filter_length_blocks + 1;
}

// Reads the float's bits as an integer: scaling by 2^-23 leaves the biased exponent plus the
// mantissa as a fraction. Taking off slightly less than the bias of 127 spreads the error of this
// straight-line approximation, so 1.0f gives 127 - 126.943 = 0.057 rather than 0. Meant for
// non-negative input; zero yields about -126.94 instead of minus infinity.
float fast_log2(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  float out = static_cast<float>(bits);
  out = out * 1.1920929e-07f;
  out = out + -126.94269561767578f;
  return out;
}

// Samples lie band by band, and channel by channel within a band. With two channels, band 1
// channel 0 starts at (1 * 2 + 0) * 64 = 128.
std::span<const float, BLOCK_SIZE> Block::view(std::size_t band, std::size_t channel) const {
  const std::size_t start = (band * num_channels_ + channel) * BLOCK_SIZE;
  if (start + BLOCK_SIZE > data_.size()) fail("block index out of bounds");
  return std::span<const float, BLOCK_SIZE>(data_.data() + start, BLOCK_SIZE);
}

std::span<float, BLOCK_SIZE> Block::view_mut(std::size_t band, std::size_t channel) {
  const std::size_t start = (band * num_channels_ + channel) * BLOCK_SIZE;
  if (start + BLOCK_SIZE > data_.size()) fail("block index out of bounds");
  return std::span<float, BLOCK_SIZE>(data_.data() + start, BLOCK_SIZE);
}

FrameBlocker::FrameBlocker(std::size_t num_bands, std::size_t num_channels)
    : buffer_(num_bands, std::vector<std::vector<float>>(num_channels)),
      num_bands_(num_bands),
      num_channels_(num_channels) {
  // Reserved after construction because copying the empty vectors into buffer_ need not carry any
  // capacity along.
  for (auto& band : buffer_) {
    for (auto& ch : band) ch.reserve(BLOCK_SIZE);
  }
}

// Each output block is the stored remainder followed by the head of the new sub-frame, whose tail
// becomes the next remainder. With 80-sample sub-frames the remainder grows 16, 32, 48, 64. At 64
// extract_block must run before the next insertion, or that call stores 80 samples and the one
// after it fails.
void FrameBlocker::insert_sub_frame_and_extract_block(const SubFrameView& sub_frame, Block& block) {
  const std::size_t bands = std::min(buffer_.size(), sub_frame.size());
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t channels = std::min(buffer_[b].size(), sub_frame[b].size());
    for (std::size_t c = 0; c < channels; ++c) {
      auto& buf = buffer_[b][c];
      const auto in = sub_frame[b][c];
      const std::size_t l = buf.size();
      if (l > BLOCK_SIZE) fail("frame blocker buffer holds more than one block");
      if (in.size() < BLOCK_SIZE - l) fail("sub-frame too short for the frame blocker");
      auto out = block.view_mut(b, c);
      std::copy(buf.begin(), buf.end(), out.begin());
      std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(BLOCK_SIZE - l),
                out.begin() + static_cast<std::ptrdiff_t>(l));
      buf.assign(in.begin() + static_cast<std::ptrdiff_t>(BLOCK_SIZE - l), in.end());
    }
  }
}

bool FrameBlocker::is_block_available() const {
  // Looking at the first band and channel is enough as long as every sub-frame covers all of them,
  // since their remainders then grow in step.
  return !buffer_.empty() && !buffer_[0].empty() && buffer_[0][0].size() == BLOCK_SIZE;
}

void FrameBlocker::extract_block(Block& block) {
  if (num_bands_ == 0 || num_channels_ == 0) return;
  for (std::size_t b = 0; b < num_bands_; ++b) {
    for (std::size_t c = 0; c < num_channels_; ++c) {
      auto& buf = buffer_.at(b).at(c);
      if (buf.size() != BLOCK_SIZE) {
        common_audio::fail_equal(buf.size(), BLOCK_SIZE, "frame blocker holds no full block");
      }
      auto out = block.view_mut(b, c);
      std::copy(buf.begin(), buf.end(), out.begin());
      buf.clear();
    }
  }
}

// Starts with one block of zeros, so the first sub-frames can be filled before enough real samples
// have arrived, at the cost of one block of delay.
BlockFramer::BlockFramer(std::size_t num_bands, std::size_t num_channels)
    : buffer_(num_bands,
              std::vector<std::vector<float>>(num_channels, std::vector<float>(BLOCK_SIZE, 0.0f))),
      num_bands_(num_bands),
      num_channels_(num_channels) {}

void BlockFramer::insert_block_and_extract_sub_frame(const Block& block,
                                                     const SubFrameViewMut& sub_frame) {
  const std::size_t bands = std::min(buffer_.size(), sub_frame.size());
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t channels = std::min(buffer_[b].size(), sub_frame[b].size());
    for (std::size_t c = 0; c < channels; ++c) {
      auto& buf = buffer_[b][c];
      auto out = sub_frame[b][c];
      const std::size_t l = buf.size();
      if (out.size() < l) fail("sub-frame too short for the block framer");
      if (l > SUB_FRAME_LENGTH || out.size() < SUB_FRAME_LENGTH) {
        fail("sub-frame too short for the block framer");
      }
      // A sub-frame may take at most one block from the input. With a sub-frame length of 80 the
      // remainder shrinks 64, 48, 32, 16, 0, and at 0 insert_block has to refill it before the
      // next extraction.
      if (SUB_FRAME_LENGTH - l > BLOCK_SIZE) fail("block framer buffer holds too few samples");
      std::copy(buf.begin(), buf.end(), out.begin());
      const auto in = block.view(b, c);
      std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(SUB_FRAME_LENGTH - l),
                out.begin() + static_cast<std::ptrdiff_t>(l));
      buf.assign(in.begin() + static_cast<std::ptrdiff_t>(SUB_FRAME_LENGTH - l), in.end());
    }
  }
}

// Replaces the remainder instead of appending to it, so call it only when the buffers are empty;
// samples still waiting would be lost.
void BlockFramer::insert_block(const Block& block) {
  for (std::size_t b = 0; b < num_bands_; ++b) {
    for (std::size_t c = 0; c < num_channels_; ++c) {
      auto& buf = buffer_.at(b).at(c);
      const auto in = block.view(b, c);
      buf.assign(in.begin(), in.end());
    }
  }
}

}  // namespace kalmet::aec3
