/*
 * Converts planar float audio between two fixed shapes, each given as a channel count and a frame
 * count. AudioConverter::create picks the strategy from what differs: a plain copy, a channel
 * change, a rate change, or a composition that chains two of these through an intermediate buffer.
 * When both dimensions change, the resampling step runs on the smaller channel count. Callers own
 * the spans passed to convert, while the resampling converter keeps one resampler per channel
 * between calls, so one converter belongs to one continuous stream.
 */
#include "kalmet/audio_converter.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalmet_common_audio/channel_buffer.h"
#include "kalmet_common_audio/checks.h"
#include "kalmet_common_audio/push_sinc_resampler.h"

namespace kalmet {

namespace {

using common_audio::fail_equal;

// Works on the channels both sides have, so destination channels beyond the source count are left
// untouched. The lengths of a pair must match exactly, and each pair is checked just before it is
// copied.
class CopyConverter final : public AudioConverter {
 public:
  using AudioConverter::AudioConverter;
  Kind kind() const override { return Kind::Copy; }
  void convert(std::span<const std::span<const float>> src,
               std::span<const std::span<float>> dst) override {
    const std::size_t pairs = std::min(src.size(), dst.size());
    for (std::size_t c = 0; c < pairs; ++c) {
      if (src[c].size() != dst[c].size()) fail_equal(src[c].size(), dst[c].size());
      std::copy(src[c].begin(), src[c].end(), dst[c].begin());
    }
  }
};

// Reads source channel 0 only and writes it to every destination channel. The first destination
// sets the length, so a longer source is accepted and its tail ignored.
class UpmixConverter final : public AudioConverter {
 public:
  using AudioConverter::AudioConverter;
  Kind kind() const override { return Kind::Upmix; }
  void convert(std::span<const std::span<const float>> src,
               std::span<const std::span<float>> dst) override {
    if (dst.empty()) return;
    const std::size_t frames = dst[0].size();
    if (src.empty() || src[0].size() < frames) fail_equal(src.empty() ? 0 : src[0].size(), frames);
    // Every destination is checked before the first write, because the loop below indexes all of
    // them with the frame count of dst[0].
    for (const auto& d : dst) {
      if (d.size() < frames) fail_equal(d.size(), frames);
    }
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = src[0][i];
      for (const auto& d : dst) d[i] = v;
    }
  }
};

class DownmixConverter final : public AudioConverter {
 public:
  using AudioConverter::AudioConverter;
  Kind kind() const override { return Kind::Downmix; }
  void convert(std::span<const std::span<const float>> src,
               std::span<const std::span<float>> dst) override {
    if (dst.empty()) return;
    auto out = dst[0];
    // With no source channels the output becomes silence; returning here also keeps src[0] and the
    // division by src.size() below from running on an empty list.
    if (src.empty()) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    const std::size_t frames = src[0].size();
    if (out.size() < frames) fail_equal(out.size(), frames);
    for (const auto& ch : src) {
      if (ch.size() < frames) fail_equal(ch.size(), frames);
    }
    // The mean goes to the first destination channel. Samples 0.3, 0.6 and 0.9 sum to 1.8 and come
    // out as 0.6, so the average cannot exceed the loudest input.
    const float inverse = 1.0f / static_cast<float>(src.size());
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (const auto& s : src) sum += s[i];
      out[i] = sum * inverse;
    }
  }
};

class ResampleConverter final : public AudioConverter {
 public:
  ResampleConverter(std::size_t channels, std::size_t src_frames, std::size_t dst_frames)
      : AudioConverter(channels, src_frames, channels, dst_frames) {
    resamplers_.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c) resamplers_.emplace_back(src_frames, dst_frames);
  }
  Kind kind() const override { return Kind::Resample; }
  void convert(std::span<const std::span<const float>> src,
               std::span<const std::span<float>> dst) override {
    const std::size_t count = std::min({src.size(), dst.size(), resamplers_.size()});
    for (std::size_t c = 0; c < count; ++c) resamplers_[c].resample(src[c], dst[c]);
  }

 private:
  // Indexed by channel: entry c must see the same channel on every call, since a resampler is not
  // shared between channels.
  std::vector<common_audio::PushSincResampler> resamplers_;
};

class CompositionConverter final : public AudioConverter {
 public:
  CompositionConverter(std::size_t src_channels, std::size_t src_frames, std::size_t dst_channels,
                       std::size_t dst_frames, std::unique_ptr<AudioConverter> first,
                       std::unique_ptr<AudioConverter> second, std::size_t mid_frames,
                       std::size_t mid_channels)
      : AudioConverter(src_channels, src_frames, dst_channels, dst_frames),
        first_(std::move(first)),
        second_(std::move(second)),
        intermediate_(mid_frames, mid_channels, 1) {
    // Both lists view the same intermediate_ memory, once writable for the first stage and once
    // read-only for the second. They are built once, so intermediate_ must not be reallocated or
    // replaced afterwards.
    for (std::size_t c = 0; c < mid_channels; ++c) {
      writable_.push_back(intermediate_.channel(c));
      readable_.push_back(intermediate_.channel(c));
    }
  }
  Kind kind() const override { return Kind::Composition; }
  void convert(std::span<const std::span<const float>> src,
               std::span<const std::span<float>> dst) override {
    // The first stage fills the intermediate buffer that the second stage reads, so the order is
    // fixed.
    first_->convert(src, writable_);
    second_->convert(readable_, dst);
  }

 private:
  std::unique_ptr<AudioConverter> first_;
  std::unique_ptr<AudioConverter> second_;
  common_audio::ChannelBuffer intermediate_;
  std::vector<std::span<float>> writable_;
  std::vector<std::span<const float>> readable_;
};

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::create(std::size_t src_channels,
                                                       std::size_t src_frames,
                                                       std::size_t dst_channels,
                                                       std::size_t dst_frames) {
  if (src_channels == dst_channels && src_frames == dst_frames) {
    return std::unique_ptr<AudioConverter>(
        new CopyConverter(src_channels, src_frames, dst_channels, dst_frames));
  }
  if (src_channels == dst_channels) {
    return std::make_unique<ResampleConverter>(src_channels, src_frames, dst_frames);
  }
  // Only the channel counts differ from here on in this branch, so no resampler is needed.
  if (src_frames == dst_frames) {
    if (dst_channels < src_channels) {
      return std::unique_ptr<AudioConverter>(
          new DownmixConverter(src_channels, src_frames, dst_channels, dst_frames));
    }
    return std::unique_ptr<AudioConverter>(
        new UpmixConverter(src_channels, src_frames, dst_channels, dst_frames));
  }
  // Both dimensions differ now. Going from 2 channels of 480 frames to 1 of 160 first makes 1 of
  // 480, then 1 of 160. Each nested create call changes at most one dimension, so it returns from
  // a branch above and the recursion stops there.
  if (dst_channels < src_channels) {
    // Downmix at the source rate, then resample the fewer channels.
    return std::make_unique<CompositionConverter>(
        src_channels, src_frames, dst_channels, dst_frames,
        create(src_channels, src_frames, dst_channels, src_frames),
        create(dst_channels, src_frames, dst_channels, dst_frames), src_frames, dst_channels);
  }
  // Resample the fewer channels, then upmix at the destination rate.
  return std::make_unique<CompositionConverter>(
      src_channels, src_frames, dst_channels, dst_frames,
      create(src_channels, src_frames, src_channels, dst_frames),
      create(src_channels, dst_frames, dst_channels, dst_frames), dst_frames, src_channels);
}

}  // namespace kalmet
