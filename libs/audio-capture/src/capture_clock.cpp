#include "audio_capture/capture_clock.h"

namespace audio_capture {

CaptureClock::Clock::duration CaptureClock::span(std::uint64_t frames) const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / static_cast<double>(rate_)));
}

CaptureClock::Clock::time_point CaptureClock::stamp(Clock::time_point now, std::uint64_t frames,
                                                    bool follows_digital_silence) {
  recounted_ = {};
  if (rate_ == 0) return now;
  const Clock::time_point previous = last_delivery_;
  last_delivery_ = now;
  if (!anchor_) {
    anchor_ = now - span(frames);
    frames_ = frames;
    behind_since_.reset();
    return now;
  }
  // Rebased every hour of audio, so the count's span stays exact over a long session.
  if (frames_ >= static_cast<std::uint64_t>(rate_) * 3600) {
    *anchor_ += span(frames_);
    frames_ = 0;
  }
  frames_ += frames;
  Clock::time_point end = *anchor_ + span(frames_);
  // Nothing is delivered before it is recorded: a delivery earlier than the count expects shows
  // the count started late (its first block came late) or runs slow, and moves it back.
  if (end > now) {
    *anchor_ -= end - now;
    return now;
  }
  const Clock::duration late = now - end;
  if (late <= kSlack) {
    behind_since_.reset();
    return end;
  }
  // Behind for want of deliveries since a silent block: the source's own pause. (Silent blocks
  // among audio handed over at once come without one.)
  if (follows_digital_silence && now - previous + kSlack >= late) {
    *anchor_ += late;
    behind_since_.reset();
    return now;
  }
  // Held-back audio comes faster than it was recorded, and a process held back in its turn takes
  // it in bursts: either way how far the count is behind keeps changing. Behind by the same much
  // for a while, the deliveries come as they are recorded and the count misses samples that were
  // never delivered: it resumes from here.
  if (!behind_since_ || late > behind_by_ + kSlack || late + kSlack < behind_by_) {
    behind_since_ = now;
    behind_by_ = late;
    frames_behind_ = frames;
    return end;
  }
  if (now - *behind_since_ < kCatchUp) {
    frames_behind_ += frames;
    return end;
  }
  // The blocks since it fell behind were recorded as they came, not where the count put them.
  recounted_ = span(frames_behind_);
  *anchor_ += late;
  behind_since_.reset();
  return now;
}

}  // namespace audio_capture
