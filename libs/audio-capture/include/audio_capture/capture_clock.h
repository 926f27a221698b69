// When a block of captured samples was recorded, told by counting samples rather than by the
// moment the block arrived. A sound server, or this process, that is held back for a while
// hands the audio over at once when it goes on: stamped on arrival, a second of speech would
// look recorded in one instant after a second of nothing, and the frame clock would fill that
// "gap" with silence and push the speech later. Counted from the stream's earliest deliveries,
// each block keeps the time it was recorded at.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace audio_capture {

class CaptureClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Deliveries this much behind the count are ordinary unevenness, not audio held back.
  static constexpr std::chrono::milliseconds kSlack{50};
  // Audio held back comes faster than it was recorded until the count is caught up. A count
  // that stays behind its deliveries by the same much (within kSlack) for this long has lost
  // samples (the server dropped them, the source paused) or runs slower than this clock: it is
  // moved up to the deliveries. Long enough that a busy machine handing over a backlog unevenly
  // is not taken for that (lost samples the server reports, and a silent device's pause, are
  // known at once).
  static constexpr std::chrono::milliseconds kCatchUp{1000};

  explicit CaptureClock(std::uint32_t sample_rate) : rate_(sample_rate) {}

  // The recording time of the last frame of a block of `frames` frames delivered at `now`:
  // never later than `now`. A pause in the deliveries after a block of digital silence is the
  // source's own (an idle virtual device stops delivering until something plays), not audio held
  // back: the count goes on from this delivery.
  Clock::time_point stamp(Clock::time_point now, std::uint64_t frames, bool follows_digital_silence = false);
  // Samples were lost (the server reported an overrun or a hole): the count starts again at the
  // next block.
  void lost_track() { anchor_.reset(); }
  // When the last stamp moved the count up to its deliveries after it stayed behind: how much of
  // the audio stamped before that block came while it was behind. That audio was recorded later
  // than it was stamped, by as much as the count moved; zero otherwise.
  Clock::duration recounted() const { return recounted_; }

 private:
  Clock::duration span(std::uint64_t frames) const;

  std::uint32_t rate_;
  std::optional<Clock::time_point> anchor_;  // when the count's first frame was recorded
  std::uint64_t frames_ = 0;                 // frames delivered since the anchor
  Clock::time_point last_delivery_{};
  std::optional<Clock::time_point> behind_since_;  // when the deliveries fell behind the count
  Clock::duration behind_by_{};                    // and by how much
  std::uint64_t frames_behind_ = 0;                // frames delivered since then
  Clock::duration recounted_{};
};

}  // namespace audio_capture
