/*
 * Converts a stream from one sample rate to another by sliding a windowed-sinc kernel over
 * buffered input. The constructor tabulates the kernel at 32 sub-sample shifts plus a closing row.
 * resample pulls input through the callback when a block runs out and writes one convolution per
 * output. The fractional read position, the buffer and the load offsets persist between calls, so
 * consecutive calls continue one stream, whatever sizes they ask for.
 */
#include "kalmet_common_audio/sinc_resampler.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "kalmet_common_audio/checks.h"

namespace kalmet::common_audio {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr std::size_t kHalfKernel = SincResampler::KERNEL_SIZE / 2;

// ceil(x) converted to a signed 64-bit count with saturation; NaN and negatives count as 0.
std::uint64_t block_output_count(double x) {
  const double c = std::ceil(x);
  if (std::isnan(c) || c <= 0.0) return 0;
  // A tiny ratio such as 1e-310 makes the quotient infinite, and casting that to an integer is
  // undefined, hence the cap.
  if (c >= 9.2233720368547758e18) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::uint64_t>(c);
}

}  // namespace

SincResampler::SincResampler(double io_sample_rate_ratio, std::size_t request_frames)
    : SincResampler(io_sample_rate_ratio, request_frames, simd::detect()) {}

SincResampler::SincResampler(double io_sample_rate_ratio, std::size_t request_frames,
                             simd::SimdBackend backend)
    : io_sample_rate_ratio_(io_sample_rate_ratio),
      request_frames_(request_frames),
      backend_(backend) {
  if (!std::isfinite(io_sample_rate_ratio) || !(io_sample_rate_ratio > 0.0)) {
    fail("io_sample_rate_ratio must be positive and finite, got " +
         format_double(io_sample_rate_ratio));
  }
  if (request_frames == 0) fail("request_frames must be > 0");
  // Written as a sum because request_frames - kHalfKernel would wrap for small requests. 48 frames
  // leave a block of 32, which is refused; 49 leave 33.
  if (request_frames <= kHalfKernel + KERNEL_SIZE) {
    fail("assertion failed: resampler.block_size > KERNEL_SIZE");
  }
  block_size_ = request_frames - kHalfKernel;
  tail_offset_ = request_frames - kHalfKernel;
  block_end_ = request_frames;

  // When downsampling, the cutoff drops with the output rate to limit aliasing: ratio 2 gives
  // 0.45.
  sinc_scale_factor_ = io_sample_rate_ratio > 1.0 ? 0.9 * (1.0 / io_sample_rate_ratio) : 0.9;
  kernel_storage_.resize((kKernelOffsetCount + 1) * KERNEL_SIZE);
  // The extra last row lets resample read row offset_idx + 1 even when offset_idx is 31.
  for (std::size_t i = 0; i <= kKernelOffsetCount; ++i) {
    const float s = static_cast<float>(i) * 0.03125f;
    for (std::size_t j = 0; j < KERNEL_SIZE; ++j) {
      const float jf = static_cast<float>(j);
      const double pre_sinc = static_cast<double>((jf - 16.0f) - s) * kPi;
      const double x = static_cast<double>((jf - s) * 0.03125f);
      const double window = (std::cos(kTwoPi * x) * -0.5 + 0.42) + std::cos(kFourPi * x) * 0.08;
      const double sinc =
          pre_sinc == 0.0 ? sinc_scale_factor_ : std::sin(sinc_scale_factor_ * pre_sinc) / pre_sinc;
      kernel_storage_[i * KERNEL_SIZE + j] = static_cast<float>(window * sinc);
    }
  }
  input_buffer_.assign(request_frames + KERNEL_SIZE, 0.0f);
}

void SincResampler::resample(std::size_t frames, std::span<float> destination,
                             SincResamplerCallback& callback) {
  if (destination.size() < frames) {
    fail("destination too short: " + std::to_string(destination.size()) + " < " +
         std::to_string(frames));
  }
  if (frames == 0) return;
  if (!buffer_primed_) {
    callback.run(request_frames_, std::span<float>(input_buffer_).subspan(load_offset_, request_frames_));
    buffer_primed_ = true;
  }
  std::size_t written = 0;
  for (;;) {
    // Counts the outputs whose position still lies in this block: with block 464, ratio 1.5 and
    // position 0, ceil(309.33) = 310, the last at 463.5.
    const std::uint64_t n = block_output_count(
        (static_cast<double>(block_size_) - virtual_source_idx_) / io_sample_rate_ratio_);
    for (std::uint64_t step = 0; step < n; ++step) {
      const double v = virtual_source_idx_;
      const std::size_t source_idx = v > 0.0 ? static_cast<std::size_t>(v) : 0;
      // A position of 10.26 gives source_idx 10 and virtual_offset 8.32, so rows 8 and 9 are
      // passed with factor 0.32.
      const double virtual_offset = (v - static_cast<double>(source_idx)) * 32.0;
      const std::size_t offset_idx = static_cast<std::size_t>(virtual_offset);
      const double factor = virtual_offset - static_cast<double>(offset_idx);
      const std::span<const float> window(input_buffer_.data() + window_base_ + source_idx,
                                          KERNEL_SIZE);
      destination[written++] = simd::convolve_sinc(backend_, window, kernel_row(offset_idx),
                                                   kernel_row(offset_idx + 1), factor);
      virtual_source_idx_ += io_sample_rate_ratio_;
      // The position has already advanced, so the next call resumes correctly. If the block is
      // used up, that call gets n = 0 and refills first.
      if (written == frames) return;
    }
    virtual_source_idx_ -= static_cast<double>(block_size_);
    // The tail must move to the front before the callback overwrites it, and before tail_offset_
    // changes below.
    std::memmove(input_buffer_.data() + window_base_, input_buffer_.data() + tail_offset_,
                 KERNEL_SIZE * sizeof(float));
    // True only at the first refill; later loads start after a full kernel of history, so a
    // 480-frame request goes from block size 464 to 480.
    if (load_offset_ == block_start_) {
      load_offset_ = KERNEL_SIZE;
      tail_offset_ = request_frames_;
      block_end_ = request_frames_ + kHalfKernel;
      block_size_ = block_end_ - block_start_;
    }
    callback.run(request_frames_, std::span<float>(input_buffer_).subspan(load_offset_, request_frames_));
  }
}

}  // namespace kalmet::common_audio
