// Sample-rate conversion for the live pipeline: a capture device's rate to 48 kHz in whole
// 10 ms chunks, and 48 kHz frames to exactly 160 samples at 16 kHz.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio_processing/audio_error.h"
#include "platform/result.h"

namespace audio_processing {

inline constexpr std::size_t FRAME = 480;       // one 10 ms frame at 48 kHz
inline constexpr std::size_t FRAME_16K = 160;   // one 10 ms frame at 16 kHz
inline constexpr std::uint32_t kMinRate = 8000;
inline constexpr std::uint32_t kMaxRate = 384000;

// The converter behind both steps (libsoxr): converts one fixed-size chunk of one channel per
// call; the number of samples it gives back per call varies.
class ChunkConverter {
 public:
  static vq::Result<std::unique_ptr<ChunkConverter>, AudioError> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                                        std::size_t chunk);
  ~ChunkConverter();
  ChunkConverter(const ChunkConverter&) = delete;
  ChunkConverter& operator=(const ChunkConverter&) = delete;
  // Appends the output of exactly one chunk to `out`; the converter's message on failure.
  vq::Result<void, std::string> convert(std::span<const float> chunk, std::vector<float>& out);
  std::size_t chunk() const { return chunk_; }

 private:
  ChunkConverter() = default;
  void* soxr_ = nullptr;
  std::size_t chunk_ = 0;
  std::size_t out_capacity_ = 0;
  std::vector<float> scratch_;
};

// Device rate -> 48 kHz. Pass-through at 48000 Hz.
class InputResampler {
 public:
  // Mono samples at the device rate -> samples at 48 kHz (possibly none).
  vq::Result<std::vector<float>, AudioError> push(std::span<const float> samples);

  std::uint32_t rate() const { return rate_; }
  std::size_t chunk() const { return chunk_; }
  std::size_t subchunk_count() const { return subchunks_; }
  std::size_t pending() const { return pending_.size() - pending_start_; }
  bool pass_through() const { return !converter_; }

 private:
  friend vq::Result<InputResampler, AudioError> resample_to_48k(std::uint32_t rate);
  std::vector<float> pending_;
  std::size_t pending_start_ = 0;
  std::shared_ptr<ChunkConverter> converter_;
  std::size_t chunk_ = 0;
  std::size_t subchunks_ = 0;
  std::uint32_t rate_ = 0;
};

vq::Result<InputResampler, AudioError> resample_to_48k(std::uint32_t rate);

// 48 kHz -> 16 kHz, exactly 160 samples for every 480. The converter gives its output in
// bursts, so its output runs through a queue primed with a short run of silence (50 ms),
// from which every call takes exactly 160 samples.
class Resampler16k {
 public:
  vq::Result<std::vector<float>, AudioError> convert(std::span<const float> frame);
  std::size_t input_chunk() const { return FRAME; }
  std::size_t output_chunk() const { return FRAME_16K; }
  // Samples padded because the converter fell behind (never expected; counted for checks).
  std::uint64_t underflows() const { return underflows_; }

 private:
  friend vq::Result<Resampler16k, AudioError> resample_to_16k();
  std::shared_ptr<ChunkConverter> converter_;
  std::vector<float> fifo_;
  std::size_t fifo_start_ = 0;
  std::uint64_t underflows_ = 0;
};

inline constexpr std::size_t kResampler16kPrime = 800;

vq::Result<Resampler16k, AudioError> resample_to_16k();

}  // namespace audio_processing
