#include "app_core/health.h"

#include <algorithm>

#include "transcription/transcriber.h"

namespace app_core::health {

namespace {

constexpr std::array<const char*, kComponentCount> kIds = {"audio", "system-capture", "mic-capture", "system-worker",
                                                           "mic-worker"};
constexpr std::array<const char*, kComponentCount> kNames = {"audio pipeline", "system-audio capture",
                                                             "microphone capture", "speech recognition (other side)",
                                                             "speech recognition (you)"};

// Saturating: a time in the future counts as 0 ms ago.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

const char* speech_state_name(SpeechState s) {
  switch (s) {
    case SpeechState::Ok: return "ok";
    case SpeechState::Unreachable: return "unreachable";
    case SpeechState::Failing: return "failing";
    case SpeechState::Slow: return "slow";
  }
  return "ok";
}

std::uint64_t slow_after_ms(const HealthSettings& s, const std::optional<std::uint64_t>& expected) {
  return std::max(s.slow_tell_ms, expected ? s.slow_factor * *expected : 0);
}

std::uint64_t hung_after_ms(const HealthSettings& s, const std::optional<std::uint64_t>& expected,
                            std::uint32_t hangs_in_row) {
  const std::uint64_t cap = std::max(s.hang_cap_ms, s.hang_floor_ms);
  std::uint64_t bound = expected ? std::clamp(s.hang_factor * *expected, s.hang_floor_ms, cap) : cap;
  for (std::uint32_t i = 0; i < hangs_in_row && bound < cap; ++i) bound = std::min(bound * 2, cap);
  return bound;
}

SpeechVerdict judge_speech_service(const HealthSettings& s, const HealthObservation& obs) {
  using transcription::Failure;
  SpeechVerdict worst;
  const auto rank = [](SpeechState st) {
    switch (st) {
      case SpeechState::Unreachable: return 3;
      case SpeechState::Failing: return 2;
      case SpeechState::Slow: return 1;
      case SpeechState::Ok: return 0;
    }
    return 0;
  };
  for (std::size_t i = 0; i < obs.workers.size(); ++i) {
    const WorkerObservation& w = obs.workers[i];
    if (!w.alive) continue;
    SpeechVerdict v;
    v.side = static_cast<Source>(i);
    if (w.failing_ms > 0 && w.failing_ms >= s.failing_tell_ms) {
      switch (static_cast<Failure>(w.failure)) {
        case Failure::Unreachable: v.state = SpeechState::Unreachable; break;
        case Failure::ServerError: v.state = SpeechState::Failing; break;
        default: v.state = SpeechState::Slow; break;
      }
      // A request out again after the failures counts from the first of them.
      v.for_ms = std::max(w.failing_ms, w.request_age_ms);
    } else if (w.request_age_ms > 0 && w.request_age_ms >= slow_after_ms(s, w.expected_ms)) {
      v.state = SpeechState::Slow;
      v.for_ms = w.request_age_ms;
    }
    if (rank(v.state) > rank(worst.state) || (v.state == worst.state && v.for_ms > worst.for_ms)) worst = v;
  }
  return worst;
}

const char* component_id(std::size_t c) { return c < kComponentCount ? kIds[c] : "pipeline"; }
const char* component_display_name(std::size_t c) { return c < kComponentCount ? kNames[c] : "pipeline"; }

bool HealthMonitor::any_gave_up() const {
  return std::any_of(components.begin(), components.end(), [](const auto& e) { return e.second.gave_up; });
}

void report_problem(HealthMonitor& m, std::size_t component, std::uint64_t now, const std::string& reason,
                    RecoveryAction proposed, std::vector<RecoveryAction>& out) {
  ComponentHealth& c = m.components[component];
  if (c.gave_up || now < c.next_allowed_ms) return;
  const std::uint64_t window = m.settings.restart_window_ms;
  c.restarts.erase(std::remove_if(c.restarts.begin(), c.restarts.end(),
                                  [&](std::uint64_t t) { return since(now, t) >= window; }),
                   c.restarts.end());
  const std::uint64_t n = c.restarts.size();
  if (n < m.settings.max_restarts) {
    c.restarts.push_back(now);
    const std::uint64_t shift = std::min<std::uint64_t>(n + 1, 5);
    c.next_allowed_ms = now + (m.settings.restart_backoff_ms << shift);
    proposed.component = component;
    out.push_back(std::move(proposed));
    return;
  }
  c.gave_up = true;
  c.gave_up_ms = now;
  RecoveryAction gave_up;
  gave_up.kind = RecoveryAction::Kind::GaveUp;
  gave_up.component = component;
  gave_up.text = std::string(component_display_name(component)) + " stopped (" + reason + ") and " + std::to_string(n) +
                 " automatic restarts did not fix it";
  out.push_back(std::move(gave_up));
}

std::vector<RecoveryAction> check_health(HealthMonitor& m, const HealthObservation& obs) {
  const std::uint64_t now = obs.now_ms;
  const HealthSettings& s = m.settings;
  std::vector<RecoveryAction> out;

  for (std::size_t i = 0; i < 2; ++i) {
    if (!m.initialised || obs.workers[i].progress != m.worker_progress[i]) {
      m.worker_progress[i] = obs.workers[i].progress;
      m.worker_progress_ms[i] = now;
    }
    // An answer ends a run of hung requests.
    if (obs.workers[i].answered != m.worker_answered[i]) {
      m.worker_answered[i] = obs.workers[i].answered;
      m.hangs_in_row[i] = 0;
    }
  }
  if (!m.initialised) {
    m.initialised = true;
    m.heartbeat_changed_ms = now;
    m.mic_blocks_changed_ms = now;
    m.last_heartbeat = obs.heartbeat;
    m.last_mic_blocks = obs.mic.blocks;
    m.heartbeat_moved_ms = now;
    m.mic_blocks_moved_ms = now;
  } else if (obs.heartbeat != m.last_heartbeat) {
    m.last_heartbeat = obs.heartbeat;
    m.heartbeat_changed_ms = now;
    m.heartbeat_moved_ms = now;
  } else if (obs.audio_running && obs.audio_busy) {
    m.heartbeat_changed_ms = now;  // waiting on the sound server, not stalled
  }

  // The audio worker: while it is down nothing else can be judged.
  const bool ended = !obs.audio_running;
  if (ended || since(now, m.heartbeat_changed_ms) >= s.heartbeat_timeout_ms) {
    report_problem(m, kAudio, now, ended ? "thread ended" : "no heartbeat", RecoveryAction{}, out);
    m.heartbeat_changed_ms = now;
    m.episode_active = false;
    m.mic_blocks_changed_ms = now;
    return out;
  }

  // A stream that ended is a dead side whatever plays: reopened at once (within the budget).
  // While it is dead or being reopened, the rules that wait for missing audio have nothing to
  // judge. A missing device is device following's business, and a sound server that went away
  // is waited for (the supervisor asks for the reopen without spending the budget: the stream
  // did not fail, its server did).
  const auto dead_side = [&](const CaptureObservation& c, std::size_t component, Source src) {
    if (!c.ended || c.missing) return false;
    if (!c.reopen_pending && !c.server_gone) {
      report_problem(m, component, now, "the capture stream ended",
                     RecoveryAction{RecoveryAction::Kind::ReopenStream, src, {}, component}, out);
    }
    return true;
  };

  // System capture: sound plays on the output, yet no audio arrives.
  if (obs.server_away) {
    m.episode_active = false;
  } else if (dead_side(obs.system, kSystemCapture, Source::System)) {
    m.episode_active = false;
  } else if (obs.system.missing || !obs.system.peak) {
    m.episode_active = false;
  } else if (*obs.system.peak >= s.sound_threshold) {
    if (!m.episode_active) {
      m.episode_active = true;
      m.episode_started_ms = now;
    }
    if (since(now, m.episode_started_ms) >= s.sound_playing_ms &&
        since(now, std::max(m.episode_started_ms, obs.system.last_block_ms)) >= s.system_stall_ms) {
      report_problem(m, kSystemCapture, now, "sound is playing but no audio arrives",
                     RecoveryAction{RecoveryAction::Kind::ReopenStream, Source::System, {}, kSystemCapture}, out);
      m.episode_started_ms = now;
    }
  } else {
    m.episode_active = false;
  }

  // Microphone capture: the block count stands still.
  if (obs.mic.blocks != m.last_mic_blocks) {
    m.last_mic_blocks = obs.mic.blocks;
    m.mic_blocks_changed_ms = now;
    m.mic_blocks_moved_ms = now;
  }
  if (obs.mic.missing || obs.server_away) m.mic_blocks_changed_ms = now;
  if (obs.server_away) {
    // Nothing to judge until the server answers again.
  } else if (dead_side(obs.mic, kMicCapture, Source::Mic)) {
    m.mic_blocks_changed_ms = now;
  } else if (since(now, m.mic_blocks_changed_ms) >= s.mic_stall_ms) {
    report_problem(m, kMicCapture, now, "no audio arriving",
                   RecoveryAction{RecoveryAction::Kind::ReopenStream, Source::Mic, {}, kMicCapture}, out);
    m.mic_blocks_changed_ms = now;
  }

  // Recogniser workers.
  for (Source src : {Source::System, Source::Mic}) {
    const WorkerObservation& w = obs.workers[static_cast<std::size_t>(src)];
    const std::size_t component = src == Source::System ? kSystemWorker : kMicWorker;
    const char* reason = nullptr;
    if (!w.alive) {
      reason = "worker ended";
    } else if (w.backlog * 10 >= s.backlog_limit_ms &&
               since(now, m.worker_progress_ms[static_cast<std::size_t>(src)]) >= s.backlog_limit_ms &&
               w.request_age_ms == 0 && w.failing_ms == 0) {
      // Audio waiting behind a request is the service's doing, not the worker's: a slow service
      // (loading its model, a busy machine) is waited for, and one that hangs on the request
      // has it given up below, outside the budget. Nor is a worker stalled that waits to try a
      // failed request again. It is stalled when it does not move with nothing out.
      reason = "audio is piling up unprocessed";
    } else if (w.request_age_ms >= s.request_timeout_ms) {
      reason = "one transcription request has not returned";
    }
    if (reason) {
      report_problem(m, component, now, reason,
                     RecoveryAction{RecoveryAction::Kind::RestartWorker, src, {}, component}, out);
      ComponentHealth& rec = m.components[component];
      if (rec.gave_up && rec.gave_up_ms == now) rec.answered_at_give_up = w.answered;
      continue;
    }
    // A request out far longer than the service's own recent answers take: the service hung on
    // it (whether or not it answers other questions). The request is given up and the worker
    // replaced with its audio; the service, not the worker, failed, so no budget is spent.
    const std::size_t i = static_cast<std::size_t>(src);
    if (w.alive && w.request_age_ms > 0) {
      const std::uint64_t started = now - std::min(now, w.request_age_ms) + 1;
      if (w.request_age_ms >= hung_after_ms(s, w.expected_ms, m.hangs_in_row[i]) && m.hung_request[i] != started) {
        m.hung_request[i] = started;
        m.hangs_in_row[i] += 1;
        RecoveryAction a{RecoveryAction::Kind::RestartWorker, src, {}, component};
        a.service_hung = true;
        out.push_back(std::move(a));
      }
    }
  }
  return out;
}

std::vector<std::size_t> recovered_components(HealthMonitor& m, const HealthObservation& obs) {
  const std::uint64_t now = obs.now_ms;
  std::vector<std::size_t> out;
  for (auto& [component, rec] : m.components) {
    if (!rec.gave_up) continue;
    bool works = false;
    switch (component) {
      // A sign of life counts only when it came after the give-up: one just before it (the
      // stall that led to the give-up may be shorter than these windows) proves nothing.
      case kAudio:
        works = obs.audio_running && m.heartbeat_moved_ms > rec.gave_up_ms &&
                since(now, m.heartbeat_moved_ms) < m.settings.heartbeat_timeout_ms / 2;
        break;
      // A stream that has ended is not working, whatever the output's level says.
      case kSystemCapture:
        works = !obs.system.ended &&
                (!obs.system.peak || *obs.system.peak < m.settings.sound_threshold ||
                 (obs.system.last_block_ms > rec.gave_up_ms && since(now, obs.system.last_block_ms) < 1500));
        break;
      case kMicCapture:
        works = !obs.mic.ended && m.mic_blocks_moved_ms > rec.gave_up_ms && since(now, m.mic_blocks_moved_ms) < 2000;
        break;
      case kSystemWorker:
      case kMicWorker: {
        // Working again once it keeps up, or once its requests are answered again (lines flow
        // while it catches up with what waited).
        const WorkerObservation& w = obs.workers[component == kSystemWorker ? 0 : 1];
        works = w.alive && w.request_age_ms < 30000 && (w.backlog * 10 < 2000 || w.answered > rec.answered_at_give_up);
        break;
      }
      default:
        break;
    }
    if (works) {
      rec = ComponentHealth{};
      out.push_back(component);
    }
  }
  return out;
}

}  // namespace app_core::health
