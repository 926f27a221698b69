/*
 * Decides from successive process lists when a meeting begins and ends. A tick first restarts
 * timers after a long gap, then tries to resume a suspended meeting, and then handles the one
 * phase the machine is in, so a phase entered during a tick is acted on at the next. Stored start
 * times take the place of running timers. The machine has no lock, so callers must serialise
 * access to it.
 */
#include "meeting_detect/machine.h"

#include <algorithm>

namespace meeting_detect {

using namespace std::chrono_literals;

DetectorConfig DetectorConfig::normal() { return {3s, 20s, 5s, 10s}; }
// The clock gap must stay well above the poll interval; if ordinary ticks exceeded it, the timers
// would restart each time and no meeting would be confirmed or ended.
DetectorConfig DetectorConfig::fast() { return {1s, 3s, 1s, 10s}; }

void MeetingMachine::reset() {
  // next_id is left alone so that ids go on rising across switches, and suspended so that the
  // meeting set aside survives the reset that follows it.
  phase = Idle{};
  last_tick.reset();
  cooldown_from.reset();
}

void MeetingMachine::set_enabled(bool on) {
  if (on == enabled) return;
  if (!on) {
    // Must come before reset(), which overwrites the phase. Switching off again before a tick has
    // run finds the idle phase and keeps the meeting already set aside.
    if (auto* m = std::get_if<InMeeting>(&phase)) suspended = std::move(*m);
  }
  enabled = on;
  reset();
}

nlohmann::ordered_json to_json(const MeetingEvent& e) {
  nlohmann::ordered_json j;
  j["kind"] = e.kind == MeetingEvent::Kind::Started ? "started" : "ended";
  j["id"] = e.id;
  j["app"] = to_json(e.app);
  if (e.kind == MeetingEvent::Kind::Ended) j["session_active"] = e.session_active;
  return j;
}

nlohmann::ordered_json state_json(const Phase& phase) {
  nlohmann::ordered_json j;
  if (const auto* p = std::get_if<Pending>(&phase)) {
    j["phase"] = "pending";
    j["in_meeting"] = false;
    j["app"] = to_json(p->app);
    j["dismissed"] = false;
  } else if (const auto* m = std::get_if<InMeeting>(&phase)) {
    j["phase"] = "meeting";
    j["in_meeting"] = true;
    j["app"] = to_json(m->app);
    j["dismissed"] = m->dismissed;
  } else {
    j["phase"] = "idle";
    j["in_meeting"] = false;
    j["app"] = nullptr;
    j["dismissed"] = false;
  }
  return j;
}

namespace {

// Time since `then`; a clock that went backwards counts as no time at all.
Duration since(Instant now, Instant then) { return now > then ? Duration(now - then) : Duration::zero(); }

// The listed processes of the application `slug`.
std::vector<std::uint32_t> pids_of(std::span<const Proc> procs, const std::string& slug) {
  std::vector<std::uint32_t> out;
  for (const Proc& p : procs) {
    if (const KnownApp* row = app_for_exe(p.exe); row && row->slug == slug) out.push_back(p.pid);
  }
  return out;
}

}  // namespace

std::vector<MeetingEvent> meeting_tick(MeetingMachine& m, Instant now, std::span<const Proc> procs) {
  std::vector<MeetingEvent> events;
  if (!m.enabled) {
    m.reset();
    return events;
  }
  // After a long pause (the computer slept) running timers start again rather than firing.
  if (m.last_tick && since(now, *m.last_tick) > m.config.clock_gap) {
    if (auto* p = std::get_if<Pending>(&m.phase)) p->since = now;
    if (auto* mt = std::get_if<InMeeting>(&m.phase); mt && mt->absent_since) mt->absent_since = now;
    if (auto* mt = std::get_if<InMeeting>(&m.phase); mt && mt->other_since) mt->other_since = now;
  }
  m.last_tick = now;
  const std::vector<MeetingApp> candidates = meeting_candidates(procs);

  if (m.suspended) {
    // Detection was switched off during a meeting: the same meeting if its process still records.
    InMeeting was = std::move(*m.suspended);
    m.suspended.reset();
    std::vector<std::uint32_t> pids = pids_of(procs, was.app.slug);
    // One shared process id is enough: {200, 201} before and {201, 305} now is the same meeting,
    // and the new list replaces the old one.
    const bool same = std::any_of(pids.begin(), pids.end(), [&](std::uint32_t pid) {
      return std::find(was.pids.begin(), was.pids.end(), pid) != was.pids.end();
    });
    if (same && std::holds_alternative<Idle>(m.phase)) {
      // These times date from before the switch-off; kept, they could end the meeting at its next
      // absence without the full grace period.
      was.absent_since.reset();
      was.other_since.reset();
      was.pids = std::move(pids);
      // Offered again only when it was not turned down (and no session is live).
      if (!was.dismissed && !m.session_active) events.push_back({MeetingEvent::Kind::Started, was.id, was.app, false});
      m.phase = std::move(was);
      return events;
    }
  }

  if (std::holds_alternative<Idle>(m.phase)) {
    if (m.cooldown_from && since(now, *m.cooldown_from) < m.config.cooldown) return events;
    if (!candidates.empty()) m.phase = Pending{candidates.front(), now};
    return events;
  }

  if (auto* p = std::get_if<Pending>(&m.phase)) {
    if (candidates.empty()) {
      // A single tick without candidates drops the pending phase, and confirmation starts from
      // zero next time.
      m.phase = Idle{};
      return events;
    }
    if (since(now, p->since) < m.config.confirm) return events;
    // The pending application is preferred wherever it stands in the list. If it has gone but
    // another is recording, the first candidate takes over without restarting the timer.
    const MeetingApp* chosen = &candidates.front();
    for (const auto& c : candidates) {
      if (c.slug == p->app.slug) {
        chosen = &c;
        break;
      }
    }
    // The id is used up even when a live session suppresses the "started" event, since the meeting
    // is still tracked and its "ended" event needs one.
    const std::uint64_t id = m.next_id++;
    if (!m.session_active) events.push_back({MeetingEvent::Kind::Started, id, *chosen, false});
    m.phase = InMeeting{*chosen, std::nullopt, id, false, pids_of(procs, chosen->slug), std::nullopt};
    return events;
  }

  auto& meeting = std::get<InMeeting>(m.phase);
  bool listed = false, other = false;
  for (const auto& c : candidates) (c.slug == meeting.app.slug ? listed : other) = true;
  if (!other) meeting.other_since.reset();
  else if (!meeting.other_since) meeting.other_since = now;
  if (listed) {
    meeting.absent_since.reset();
    meeting.pids = pids_of(procs, meeting.app.slug);
    return events;
  }
  if (!meeting.absent_since) meeting.absent_since = now;
  // With normal timings, an application last seen just before t = 100 s ends its meeting at t =
  // 120 s; being listed at a tick in between clears the timer.
  if (since(now, *meeting.absent_since) >= m.config.end_grace) {
    events.push_back({MeetingEvent::Kind::Ended, meeting.id, meeting.app, m.session_active && !m.keep_session});
    m.cooldown_from = now;
    // Another application has been recording meanwhile: its own meeting, pending from when it
    // began (confirmed at the next tick when that is long enough ago), not after a cooldown.
    if (!candidates.empty()) {
      // If the other application has recorded since t = 110 s and the meeting ends at 120 s, the
      // tick at 121 s sees 11 s, more than the 3 s needed, and confirms it. The cooldown is
      // checked in the idle phase alone, so it does not delay this.
      const Instant from = meeting.other_since.value_or(now);
      m.phase = Pending{candidates.front(), from};
    } else {
      m.phase = Idle{};
    }
  }
  return events;
}

}  // namespace meeting_detect
