// Converts the render stream from its input format to its output format (channel count, frame
// count or both), on the caller's scale. Built once per format; no allocation per call.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace kalmet {

class AudioConverter {
 public:
  enum class Kind { Copy, Resample, Downmix, Upmix, Composition };

  // Chooses Copy, Resample, Downmix, Upmix or Composition. A composition whose intermediate
  // buffer would have no channels throws "num_channels must be > 0".
  static std::unique_ptr<AudioConverter> create(std::size_t src_channels, std::size_t src_frames,
                                                std::size_t dst_channels, std::size_t dst_frames);
  virtual ~AudioConverter() = default;

  virtual void convert(std::span<const std::span<const float>> source,
                       std::span<const std::span<float>> destination) = 0;
  virtual Kind kind() const = 0;

  std::size_t src_channels() const { return src_channels_; }
  std::size_t src_frames() const { return src_frames_; }
  std::size_t dst_channels() const { return dst_channels_; }
  std::size_t dst_frames() const { return dst_frames_; }

 protected:
  AudioConverter(std::size_t src_channels, std::size_t src_frames, std::size_t dst_channels,
                 std::size_t dst_frames)
      : src_channels_(src_channels),
        src_frames_(src_frames),
        dst_channels_(dst_channels),
        dst_frames_(dst_frames) {}

 private:
  std::size_t src_channels_, src_frames_, dst_channels_, dst_frames_;
};

}  // namespace kalmet
