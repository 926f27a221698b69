// The frame clock that lines the two sides up on one 10 ms clock at 48 kHz, and the gate that
// decides per frame whether the cleaned microphone may go to its recogniser. Both live on the
// audio worker's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace app_core::live {

inline constexpr std::size_t kFrame = 480;
inline constexpr double kRate = 48000.0;

struct SourceQueue {
  std::deque<float> queue;
  std::uint64_t consumed = 0;
  std::uint64_t written = 0;
  std::uint64_t gaps = 0;
  std::uint64_t gap_samples = 0;
  std::uint64_t underruns = 0;
  // Silence given out for want of audio; audio of that time that comes later follows it.
  std::uint64_t underrun_samples = 0;
  // Samples dropped from the front because the side ran past the present by more than
  // FrameAligner::kRunAheadLimitS (audio a server held back and handed over at once).
  std::uint64_t overflow_samples = 0;
  // The side ran past the present and drops its oldest samples until it is in step again.
  bool catching_up = false;
  // The silence last put in for a gap, [filled_at, filled_at + filled) in the side's samples,
  // for as long as it may turn out to be audio's place.
  std::uint64_t filled_at = 0;
  std::uint64_t filled = 0;

  // 480 samples from the front, padded with zeros when the queue runs short.
  std::vector<float> take_frame(std::size_t n = kFrame);
};

enum class Side { System = 0, Mic = 1 };

class FrameAligner {
 public:
  // Blocks are stamped with the moment they were captured. A side whose blocks come late but so
  // stamped (a stalled worker's backlog, audio a server held back) is caught up, never dropped,
  // as long as the clock has not given out their time yet. Audio that comes after the clock gave
  // its time out as silence, or that a stream stamped as captured on arrival, would follow it:
  // the side would then run behind the clock, and the other side, for the rest of the session.
  // When a block puts the side's audio more than this far past the present, the side keeps its
  // newest samples only, until it is in step with the clock again; the oldest are dropped
  // (counted). This also bounds the queue.
  static constexpr double kRunAheadLimitS = 0.5;

  explicit FrameAligner(double latency_s = 0.08) : latency_s_(latency_s) {}

  void set_latency(double latency_s) { latency_s_ = latency_s; }
  double latency() const { return latency_s_; }

  // Appends one block of mono 48 kHz samples, inserting silence first when the block starts
  // more than 100 ms after what the side has delivered so far (taken out again, as far as the
  // clock has not given it out, when later blocks show it was their place), and dropping the
  // oldest samples when the side runs past `now_s` (the block's capture time when not given) by
  // more than kRunAheadLimitS, until it ends at its blocks' capture times again. `recounted_s`:
  // how much of the side's audio before this block its capture count had stamped too early (it
  // came after samples that were never delivered); the silence for a gap goes before that audio.
  void push(Side side, std::span<const float> samples, double block_offset_s, std::optional<double> now_s = {},
            double recounted_s = 0.0);
  // The frame pairs due at `now_seconds` since the worker's start, oldest first: all of them,
  // or at most `limit` when given (the caller asks again until none is left, so a long
  // catch-up neither builds one huge batch nor skips anything).
  std::vector<std::pair<std::vector<float>, std::vector<float>>> due_pairs(
      double now_seconds, std::size_t limit = std::numeric_limits<std::size_t>::max());

  SourceQueue& queue(Side side) { return side == Side::System ? system_ : mic_; }
  const SourceQueue& queue(Side side) const { return side == Side::System ? system_ : mic_; }
  std::uint64_t frames_emitted() const { return frames_emitted_; }

 private:
  SourceQueue system_, mic_;
  std::uint64_t frames_emitted_ = 0;
  double latency_s_;
};

struct MicGate {
  double render_ms = 0.0;
  double raw_ms = 0.0;
  double cleaned_ms = 0.0;
  std::uint32_t quiet_frames = 2147483647u;
  std::uint32_t episode_age = 0;
  std::uint32_t episode_hold = 0;
  std::uint32_t episodes = 0;
  std::uint32_t speech_score = 0;
  std::uint32_t hangover = 0;

  // Whether the cleaned microphone may pass for this frame pair.
  bool step(std::span<const float> system, std::span<const float> raw_mic, std::span<const float> cleaned);
};

}  // namespace app_core::live
