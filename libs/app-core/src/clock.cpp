#include "app_core/clock.h"

#include <algorithm>
#include <cmath>

namespace app_core::live {

std::vector<float> SourceQueue::take_frame(std::size_t n) {
  std::vector<float> out(n, 0.0f);
  std::size_t take = std::min(n, queue.size());
  std::copy_n(queue.begin(), take, out.begin());
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
  consumed += n;
  if (consumed > written) {
    underruns += 1;
    underrun_samples += consumed - written;
    written = consumed;
  }
  return out;
}

void FrameAligner::push(Side side, std::span<const float> samples, double block_offset_s, std::optional<double> now_s,
                        double recounted_s) {
  SourceQueue& q = queue(side);
  auto expected = static_cast<std::int64_t>(block_offset_s * kRate);
  std::int64_t start = expected - static_cast<std::int64_t>(samples.size());
  if (start < 0) start = 0;
  if (static_cast<std::uint64_t>(start) > q.written) {
    std::uint64_t gap = static_cast<std::uint64_t>(start) - q.written;
    if (static_cast<double>(gap) / kRate * 1000.0 > 100.0) {
      // Audio the count placed too early (it came after samples that were never delivered)
      // follows the silence for them, as far as the clock has not given it out yet.
      const auto recounted = static_cast<std::uint64_t>(std::max(recounted_s, 0.0) * kRate);
      const std::uint64_t at = std::max(q.written - std::min(recounted, q.written), q.consumed);
      q.filled_at = at;
      q.filled = gap;
      q.queue.insert(q.queue.begin() + static_cast<std::ptrdiff_t>(at - q.consumed), gap, 0.0f);
      q.written += gap;
      q.gap_samples += gap;
      q.gaps += 1;
    }
  } else if (static_cast<std::uint64_t>(start) < q.written && q.filled > 0) {
    // This block began before the side's end: the audio after the last gap was handed over ahead
    // of its count (a backlog taken, after a silent pause, for the source's own pause) and was
    // stamped when it came. Its place is the silence put in for the gap, as much of it as the
    // clock has not given out yet: taken out, the audio moves back to where it was recorded.
    const std::uint64_t gap_end = q.filled_at + q.filled;
    const std::uint64_t from = std::max(q.filled_at, q.consumed);
    if (gap_end > from) {
      const std::uint64_t take = std::min(q.written - static_cast<std::uint64_t>(start), gap_end - from);
      const auto at = q.queue.begin() + static_cast<std::ptrdiff_t>(gap_end - take - q.consumed);
      q.queue.erase(at, at + static_cast<std::ptrdiff_t>(take));
      q.written -= take;
      q.filled -= take;
      q.gap_samples -= take;
      if (q.filled == 0) q.gaps -= 1;
    } else {
      q.filled = 0;
    }
  }
  q.queue.insert(q.queue.end(), samples.begin(), samples.end());
  q.written += samples.size();
  // The side's audio runs past the present (a server that held audio back handed it over at
  // once, stamped as captured on arrival, or after silence the clock gave out meanwhile): it
  // keeps its newest samples, dropping the oldest until its queue ends at the block's capture
  // time, in step again. Blocks stamped earlier than they came (a stream that counts its samples
  // and lost some) lie in the past and do not start this.
  const auto captured = static_cast<std::uint64_t>(std::max<std::int64_t>(expected, 0));
  const auto present = static_cast<std::uint64_t>(std::max(now_s.value_or(block_offset_s), 0.0) * kRate);
  constexpr auto limit = static_cast<std::uint64_t>(kRunAheadLimitS * kRate);
  if (q.written > present + limit) q.catching_up = true;
  if (q.catching_up) {
    if (q.written > captured) {
      const std::size_t drop = std::min<std::uint64_t>(q.written - captured, q.queue.size());
      q.queue.erase(q.queue.begin(), q.queue.begin() + static_cast<std::ptrdiff_t>(drop));
      q.written -= drop;
      q.overflow_samples += drop;
      q.filled = 0;  // what is queued has moved
    }
    q.catching_up = q.written > captured;
  }
}

std::vector<std::pair<std::vector<float>, std::vector<float>>> FrameAligner::due_pairs(double now_seconds,
                                                                                     std::size_t limit) {
  std::vector<std::pair<std::vector<float>, std::vector<float>>> out;
  auto due = static_cast<std::uint64_t>(std::floor(std::max(now_seconds - latency_s_, 0.0) / 0.01));
  while (frames_emitted_ < due && out.size() < limit) {
    auto s = system_.take_frame();
    auto m = mic_.take_frame();
    out.emplace_back(std::move(s), std::move(m));
    frames_emitted_ += 1;
  }
  return out;
}

namespace {
double mean_square(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  return sum / static_cast<double>(std::max<std::size_t>(x.size(), 1));
}
}  // namespace

bool MicGate::step(std::span<const float> system, std::span<const float> raw_mic, std::span<const float> cleaned) {
  double s_ms = mean_square(system), m_ms = mean_square(raw_mic), c_ms = mean_square(cleaned);
  render_ms += 0.15 * (s_ms - render_ms);
  raw_ms += 0.15 * (m_ms - raw_ms);
  cleaned_ms += 0.15 * (c_ms - cleaned_ms);
  double render_level = std::sqrt(render_ms);
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  if (render_level > 0.003) {
    if (quiet_frames >= 100) {
      episode_hold = episodes == 0 ? 300 : 150;
      episodes += 1;
      speech_score = 0;
      episode_age = 1;
    } else if (episode_age < kMax) {
      episode_age += 1;
    }
    quiet_frames = 0;
  } else {
    if (quiet_frames < kMax) quiet_frames += 1;
    if (quiet_frames > 39) {
      hangover = 0;
      return true;
    }
  }
  if (episode_age < episode_hold) return false;
  double cleaned_now = std::sqrt(c_ms);
  if (cleaned_now > 0.004 && cleaned_now > 0.04 * render_level) {
    speech_score = std::min<std::uint32_t>(speech_score + 1, 16);
  } else {
    speech_score = speech_score > 0 ? speech_score - 1 : 0;
  }
  if (speech_score > 7) {
    hangover = 30;
    return true;
  }
  bool open = hangover > 1;
  if (hangover > 0) hangover -= 1;
  return open;
}

}  // namespace app_core::live
