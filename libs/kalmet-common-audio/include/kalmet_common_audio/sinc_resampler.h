// Single-channel, pull-driven windowed-sinc resampler for a fixed ratio of input to output rate.
// Each call asks for a number of output samples; whenever the current block of input is used up,
// exactly request_frames new input samples are pulled through the callback.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "kalmet_simd/simd.h"

namespace kalmet::common_audio {

class SincResamplerCallback {
 public:
  virtual ~SincResamplerCallback() = default;
  // Must fill the first `frames` samples of destination (always request_frames long).
  virtual void run(std::size_t frames, std::span<float> destination) = 0;
};

class SincResampler {
 public:
  static constexpr std::size_t KERNEL_SIZE = 32;
  static constexpr std::size_t kKernelOffsetCount = 32;  // rows: 0/32 .. 32/32

  // Throws std::invalid_argument with "io_sample_rate_ratio must be positive and finite, got {}",
  // "request_frames must be > 0" or "assertion failed: resampler.block_size > KERNEL_SIZE"
  // (request_frames must exceed 48). The backend defaults to the processor's.
  SincResampler(double io_sample_rate_ratio, std::size_t request_frames);
  SincResampler(double io_sample_rate_ratio, std::size_t request_frames,
                simd::SimdBackend backend);

  // Writes `frames` samples to the start of destination ("destination too short: {} < {}").
  void resample(std::size_t frames, std::span<float> destination, SincResamplerCallback& callback);

  double io_sample_rate_ratio() const { return io_sample_rate_ratio_; }
  std::size_t request_frames() const { return request_frames_; }
  std::size_t block_size() const { return block_size_; }
  double sinc_scale_factor() const { return sinc_scale_factor_; }
  simd::SimdBackend backend() const { return backend_; }
  // Kernel row i (taps for a sub-sample offset of i/32), i = 0..32.
  std::span<const float> kernel_row(std::size_t i) const {
    return {kernel_storage_.data() + i * KERNEL_SIZE, KERNEL_SIZE};
  }

 private:
  std::vector<float> kernel_storage_;
  std::vector<float> input_buffer_;
  double io_sample_rate_ratio_;
  double virtual_source_idx_ = 0.0;
  double sinc_scale_factor_ = 0.9;
  std::size_t request_frames_;
  std::size_t block_size_;
  std::size_t load_offset_ = 16;
  std::size_t window_base_ = 0;
  std::size_t block_start_ = 16;
  std::size_t tail_offset_;
  std::size_t block_end_;
  bool buffer_primed_ = false;
  simd::SimdBackend backend_;
};

}  // namespace kalmet::common_audio
