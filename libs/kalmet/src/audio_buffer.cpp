/*
 * Carries one 10 ms audio frame from the caller's rate and channel count to an internal working
 * format and back out. copy_from downmixes, resamples and scales the input into data_;
 * split_into_frequency_bands and merge_frequency_bands move the frame between data_ and
 * split_data_; copy_to or copy_to_buffer delivers it at the output rate. Frame sizes are fixed at
 * construction, while the active channel count may be changed during a frame and is restored by
 * the next copy_from.
 */
#include "kalmet/audio_buffer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kalmet_common_audio/audio_util.h"
#include "kalmet_common_audio/checks.h"

namespace kalmet {

namespace {

// Chosen so that each band of a split frame has 160 samples: 480 / 3 or 320 / 2. Other lengths
// stay unsplit as one band.
std::size_t bands_for(std::size_t frames) { return frames == 480 ? 3 : (frames == 320 ? 2 : 1); }

// Called inside the initializer of data_, so the count is checked before that storage is built.
std::size_t checked_channels(std::size_t n) {
  if (n == 0) common_audio::fail("num_channels must be > 0");
  return n;
}

// The index reported is the first missing one: with 1 slice given and 2 needed, the text names
// length 1 and index 1.
void require_slices(std::size_t given, std::size_t needed) {
  if (given < needed) {
    throw std::out_of_range("index out of bounds: the len is " + std::to_string(given) +
                            " but the index is " + std::to_string(given));
  }
}

}  // namespace

// Rates become samples per 10 ms by integer division: 48000 gives 480 samples, 3 bands and 160
// samples per band.
AudioBuffer::AudioBuffer(std::uint32_t input_rate, std::size_t input_num_channels,
                         std::uint32_t buffer_rate, std::size_t buffer_num_channels,
                         std::uint32_t output_rate)
    : data_(buffer_rate / 100, checked_channels(buffer_num_channels), 1),
      input_num_frames_(input_rate / 100),
      input_num_channels_(input_num_channels),
      buffer_num_frames_(buffer_rate / 100),
      buffer_num_channels_(buffer_num_channels),
      output_num_frames_(output_rate / 100),
      num_channels_(buffer_num_channels),
      num_bands_(bands_for(buffer_rate / 100)),
      num_split_frames_(buffer_rate / 100 / bands_for(buffer_rate / 100)) {
  // The resamplers exist only when the lengths differ, so copy_from must make the same comparison
  // before indexing them.
  if (input_num_frames_ != buffer_num_frames_) {
    input_resamplers_.reserve(buffer_num_channels);
    for (std::size_t c = 0; c < buffer_num_channels; ++c) {
      input_resamplers_.emplace_back(input_num_frames_, buffer_num_frames_);
    }
  }
  if (buffer_num_frames_ != output_num_frames_) {
    output_resamplers_.reserve(buffer_num_channels);
    for (std::size_t c = 0; c < buffer_num_channels; ++c) {
      output_resamplers_.emplace_back(buffer_num_frames_, output_num_frames_);
    }
  }
  // The band storage and its filter are created together, so testing either one is enough to know
  // that both exist.
  if (num_bands_ > 1) {
    split_data_.emplace(buffer_num_frames_, buffer_num_channels, num_bands_);
    splitting_filter_.emplace(buffer_num_channels, num_bands_);
  }
  input_scratch_.assign(input_num_frames_, 0.0f);
  output_scratch_.assign(output_num_frames_, 0.0f);
}

// Full-band and split data must agree on the active count, or later steps would see different
// channels.
void AudioBuffer::set_num_channels(std::size_t n) {
  data_.set_num_channels(n);
  if (split_data_) split_data_->set_num_channels(n);
  num_channels_ = n;
}

void AudioBuffer::set_downmixing_to_specific_channel(std::size_t channel) {
  downmix_channel_ = channel;
  downmix_by_averaging_ = false;
}

void AudioBuffer::set_downmixing_by_averaging() { downmix_by_averaging_ = true; }

// Band 0 of an unsplit buffer is the whole channel, so code working on the lowest band needs no
// special case.
std::span<float> AudioBuffer::split_band(std::size_t c, std::size_t b) {
  if (split_data_) return split_data_->band(c, b);
  if (b != 0) throw std::out_of_range("band " + std::to_string(b) + " of an unsplit buffer");
  return data_.channel(c);
}

// Undoes any channel reduction made while the previous frame was processed.
void AudioBuffer::copy_from(std::span<const std::span<const float>> channels) {
  set_num_channels(buffer_num_channels_);
  const bool resample = input_num_frames_ != buffer_num_frames_;

  // Downmixing happens before resampling, so a mono buffer needs just one resampler whatever the
  // input count.
  if (input_num_channels_ > 1 && buffer_num_channels_ == 1) {
    std::span<float> scratch(input_scratch_);
    if (downmix_by_averaging_) {
      require_slices(channels.size(), input_num_channels_);
      for (std::size_t c = 0; c < input_num_channels_; ++c) {
        if (channels[c].size() < input_num_frames_) {
          common_audio::fail_equal(channels[c].size(), input_num_frames_, "slice length mismatch");
        }
      }
      // Averaging keeps the level within the input range: samples 0.2 and 0.4 give 0.6 * 0.5 =
      // 0.3.
      const float inverse = 1.0f / static_cast<float>(input_num_channels_);
      for (std::size_t i = 0; i < input_num_frames_; ++i) {
        float sum = channels[0][i];
        for (std::size_t c = 1; c < input_num_channels_; ++c) sum += channels[c][i];
        scratch[i] = sum * inverse;
      }
    } else {
      require_slices(channels.size(), downmix_channel_ + 1);
      const auto src = channels[downmix_channel_];
      if (src.size() < input_num_frames_) common_audio::fail_equal(src.size(), input_num_frames_);
      std::copy_n(src.begin(), input_num_frames_, scratch.begin());
    }
    auto dst = data_.channel(0);
    if (!resample) {
      common_audio::float_to_s16_range(scratch, dst);
    } else {
      // The resampler works on the caller's scale; conversion to the 16-bit scale follows in
      // place, which saves a second scratch buffer.
      input_resamplers_[0].resample(scratch, dst);
      common_audio::float_to_s16_range_in_place(dst);
    }
    return;
  }

  const std::size_t count = std::min(buffer_num_channels_, channels.size());
  for (std::size_t c = 0; c < count; ++c) {
    auto dst = data_.channel(c);
    if (!resample) {
      if (channels[c].size() != dst.size()) {
        common_audio::fail_equal(channels[c].size(), dst.size(), "slice length mismatch");
      }
      common_audio::float_to_s16_range(channels[c], dst);
    } else {
      input_resamplers_[c].resample(channels[c], dst);
      common_audio::float_to_s16_range_in_place(dst);
    }
  }
}

// When the rates differ, data_ itself is rescaled, so a second call for the same frame would scale
// it twice. Refill the buffer with copy_from first.
void AudioBuffer::copy_to(std::size_t stream_num_channels,
                          std::span<const std::span<float>> destination) {
  const std::size_t n = output_num_frames_;
  const std::size_t count = std::min(num_channels_, destination.size());
  for (std::size_t c = 0; c < count; ++c) {
    auto dst = destination[c];
    if (dst.size() < n) common_audio::fail_equal(dst.size(), n, "destination too short");
    auto src = data_.channel(c);
    if (output_num_frames_ == buffer_num_frames_) {
      common_audio::s16_range_to_float(src, dst.first(n));
    } else {
      // The buffer's own samples are left on the caller's scale.
      common_audio::s16_range_to_float_in_place(src);
      output_resamplers_[c].resample(src, dst);
    }
  }
  // Surplus stream channels repeat channel 0, so mono processing fills both sides of a stereo
  // stream. The source is destination[0], already scaled and resampled, so the loop above must run
  // first.
  if (stream_num_channels > num_channels_) {
    require_slices(destination.size(), stream_num_channels);
    for (std::size_t c = num_channels_; c < stream_num_channels; ++c) {
      if (destination[c].size() < n) common_audio::fail_equal(destination[c].size(), n);
      std::copy_n(destination[0].begin(), n, destination[c].begin());
    }
  }
}

// Samples stay on the 16-bit scale here, unlike in copy_to, because the receiver is another
// AudioBuffer.
void AudioBuffer::copy_to_buffer(AudioBuffer& destination) {
  const std::size_t n = output_num_frames_;
  for (std::size_t c = 0; c < num_channels_; ++c) {
    auto dst = destination.data_.channel(c);
    if (dst.size() < n) throw std::out_of_range("dest is out of bounds");
    if (output_num_frames_ != buffer_num_frames_) {
      // Goes through a scratch of exactly the output length, since the destination channel may be
      // longer; 160 samples sent to a 480-sample channel leave 320 to be zeroed.
      output_resamplers_[c].resample(data_.channel(c), output_scratch_);
      std::copy(output_scratch_.begin(), output_scratch_.end(), dst.begin());
      std::fill(dst.begin() + static_cast<std::ptrdiff_t>(n), dst.end(), 0.0f);
    } else {
      const auto src = data_.channel(c);
      std::copy_n(src.begin(), n, dst.begin());
    }
  }
  // Active destination channels beyond the source's count receive a copy of channel 0.
  for (std::size_t c = num_channels_; c < destination.num_channels_; ++c) {
    if (c >= destination.data_.num_allocated_channels()) {
      throw std::out_of_range("dest is out of bounds");
    }
    const auto first = destination.data_.channel(0);
    auto dst = destination.data_.channel(c);
    if (dst.size() < n) throw std::out_of_range("dest is out of bounds");
    std::copy_n(first.begin(), n, dst.begin());
  }
}

void AudioBuffer::split_into_frequency_bands() {
  if (!splitting_filter_) throw std::logic_error("buffer has no frequency bands");
  splitting_filter_->analysis(data_, *split_data_);
}

// Overwrites the full-band samples, so changes made to data_ after the split are lost; edits in
// between belong in the bands.
void AudioBuffer::merge_frequency_bands() {
  if (!splitting_filter_) throw std::logic_error("buffer has no frequency bands");
  splitting_filter_->synthesis(*split_data_, data_);
}

}  // namespace kalmet
