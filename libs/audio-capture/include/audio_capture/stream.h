// One open capture stream: blocks of interleaved 32-bit float samples waiting in a bounded
// queue that the consumer polls without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace audio_capture {

inline constexpr const char* kStreamTarget = "audio_capture::stream";
inline constexpr std::size_t kBlockQueueCapacity = 512;

struct CaptureBlock {
  // When the block's last frame was recorded: when the data callback ran, or earlier for audio
  // the server held back and delivered late (see CaptureClock).
  std::chrono::steady_clock::time_point captured_at;
  std::vector<float> samples;                         // interleaved, all channels, stream rate
  // How much of the audio before this block was stamped too early, by a count that had lost
  // samples and is moved up to its deliveries with this block (see CaptureClock::recounted).
  std::chrono::steady_clock::duration recounted{};
};

struct StreamEnd {
  std::string reason;
  platform::audio::EndCause cause = platform::audio::EndCause::Ended;
};

struct StreamFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;  // closes the stream
  // The next waiting block, or nothing; never waits.
  virtual std::optional<CaptureBlock> try_next_block() = 0;
  virtual StreamFormat format() const = 0;
  virtual std::uint64_t dropped_count() const = 0;
  virtual std::uint64_t error_count() const = 0;
  virtual std::uint64_t glitch_count() const = 0;
  // How the stream has ended for good (the sound server went away, the device was removed,
  // the server moved it elsewhere), or nothing while it can still deliver. An ended stream
  // never delivers again: only a new stream brings the side back.
  virtual std::optional<StreamEnd> ended() const { return std::nullopt; }
};

}  // namespace audio_capture
