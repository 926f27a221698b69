// The state machine on its own, with times chosen by the test.
#include <gtest/gtest.h>

#include "meeting_detect/machine.h"

using namespace meeting_detect;
using namespace std::chrono_literals;

namespace {

const Proc kZoom{20, "C:/Zoom/Zoom.exe"};
const Proc kTeams{30, "/opt/teams-for-linux/teams-for-linux"};
const Proc kChrome{10, "chrome.exe"};
const Proc kNotepad{5, "notepad.exe"};

Instant at(Duration d) { return Instant{} + 1h + d; }  // away from the clock's zero

MeetingMachine machine(DetectorConfig config = DetectorConfig::normal()) {
  MeetingMachine m;
  m.config = config;
  m.enabled = true;
  return m;
}

std::string phase_name(const MeetingMachine& m) { return state_json(m.phase)["phase"].get<std::string>(); }

const MeetingApp& phase_app(const MeetingMachine& m) {
  if (auto* p = std::get_if<Pending>(&m.phase)) return p->app;
  return std::get<InMeeting>(m.phase).app;
}

// Ticks once a second from `from` to `to` (inclusive) and gathers the events.
std::vector<MeetingEvent> every_second(MeetingMachine& m, int from, int to, const std::vector<Proc>& procs) {
  std::vector<MeetingEvent> out;
  for (int s = from; s <= to; ++s) {
    auto e = meeting_tick(m, at(s * 1s), procs);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

std::string describe(const std::vector<MeetingEvent>& events) {
  std::string s;
  for (const auto& e : events) s += to_json(e).dump();
  return s;
}

}  // namespace

// The worked timing of the normal profile with a tick every second: listed from 0 s, gone from
// 10 s, back from 31 s.
TEST(MeetingMachine, WorkedTimingOfTheNormalProfile) {
  auto m = machine();
  for (int second = 0; second <= 36; ++second) {
    const bool listed = second < 10 || second >= 31;
    std::vector<Proc> procs;
    if (listed) procs = {kNotepad, kZoom};
    const auto events = meeting_tick(m, at(second * 1s), procs);
    const char* phase = second < 3 ? "pending" : second < 30 ? "meeting" : second < 35 ? "idle" : "pending";
    EXPECT_EQ(phase_name(m), phase) << "at " << second << " s";
    if (second == 3 || second == 30) {
      ASSERT_EQ(events.size(), 1u) << "at " << second << " s";
      EXPECT_EQ(events[0].kind, second == 3 ? MeetingEvent::Kind::Started : MeetingEvent::Kind::Ended);
      EXPECT_EQ(events[0].id, 1u);
      EXPECT_EQ(events[0].app.slug, "zoom");
    } else {
      EXPECT_TRUE(events.empty()) << "at " << second << " s: " << describe(events);
    }
  }
  EXPECT_EQ(m.next_id, 2u);
}

TEST(MeetingMachine, FastProfileConfirmsAfterOneSecondAndEndsAfterThree) {
  auto m = machine(DetectorConfig::fast());
  EXPECT_TRUE(meeting_tick(m, at(0ms), std::vector{kZoom}).empty());
  EXPECT_TRUE(meeting_tick(m, at(750ms), std::vector{kZoom}).empty());
  auto started = meeting_tick(m, at(1000ms), std::vector{kZoom});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(meeting_tick(m, at(1250ms), {}).empty());
  EXPECT_TRUE(meeting_tick(m, at(4000ms), {}).empty());
  auto ended = meeting_tick(m, at(4250ms), {});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(to_json(ended[0]).dump(),
            R"({"kind":"ended","id":1,"app":{"slug":"zoom","name":"Zoom","exe":"C:/Zoom/Zoom.exe","is_browser":false,"web_service":null},"session_active":false})");
  EXPECT_TRUE(meeting_tick(m, at(5000ms), std::vector{kZoom}).empty());
  EXPECT_EQ(phase_name(m), "idle");  // cooldown of 1 s still running
  meeting_tick(m, at(5250ms), std::vector{kZoom});
  EXPECT_EQ(phase_name(m), "pending");
}

TEST(MeetingMachine, ABriefAppearanceLeavesNoTraceAndStartsAfreshLater) {
  auto m = machine();
  meeting_tick(m, at(0s), std::vector{kZoom});
  EXPECT_TRUE(meeting_tick(m, at(1s), {}).empty());
  EXPECT_EQ(phase_name(m), "idle");
  EXPECT_FALSE(m.cooldown_from.has_value());
  meeting_tick(m, at(2s), std::vector{kZoom});
  ASSERT_EQ(phase_name(m), "pending");
  EXPECT_EQ(std::get<Pending>(m.phase).since, at(2s));
  EXPECT_TRUE(meeting_tick(m, at(4s), std::vector{kZoom}).empty());
  EXPECT_EQ(meeting_tick(m, at(5s), std::vector{kZoom}).size(), 1u);
}

TEST(MeetingMachine, ConfirmationPrefersThePendingApplicationElseTheFirstListed) {
  // The pending application keeps its place even when listed second.
  auto m = machine();
  meeting_tick(m, at(0s), std::vector{kZoom, kTeams});
  EXPECT_EQ(phase_app(m).slug, "zoom");
  auto e = meeting_tick(m, at(3s), std::vector{kTeams, kZoom});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].app.slug, "zoom");

  // The pending application gone while another is listed: the other is confirmed on time.
  auto n = machine();
  meeting_tick(n, at(0s), std::vector{kZoom});
  meeting_tick(n, at(1s), std::vector{kTeams});
  EXPECT_EQ(phase_name(n), "pending");
  auto f = meeting_tick(n, at(3s), std::vector{kTeams, kTeams});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].app.slug, "microsoft_teams");
  EXPECT_EQ(f[0].app.exe, "/opt/teams-for-linux/teams-for-linux");
}

TEST(MeetingMachine, AShortAbsenceIsForgivenAndALaterOneGetsTheFullGrace) {
  auto m = machine();
  meeting_tick(m, at(0s), std::vector{kChrome});
  meeting_tick(m, at(3s), std::vector{kChrome});
  EXPECT_TRUE(every_second(m, 4, 20, {}).empty());
  EXPECT_TRUE(meeting_tick(m, at(21s), std::vector{kChrome}).empty());
  EXPECT_FALSE(std::get<InMeeting>(m.phase).absent_since.has_value());
  EXPECT_TRUE(every_second(m, 22, 41, {}).empty());
  EXPECT_EQ(meeting_tick(m, at(42s), {}).size(), 1u);
}

// Two applications told apart: when the meeting's application stops while another records, the
// meeting ends after its grace and the other's meeting is confirmed at the next tick (it has been
// recording all along), not after a cooldown and a confirmation of its own.
TEST(MeetingMachine, AnotherApplicationRecordingWhenTheMeetingEndsStartsItsOwnAtOnce) {
  struct Case {
    const char* what;
    int other_from;  // the second application records from this second on
    int started_at;  // its "started" event
  };
  const Case cases[] = {
      {"both recording, the meeting's application stops at 10 s", 0, 31},
      {"the other replaces it at the moment it stops", 10, 31},
      {"the other comes just before the end: its own confirmation runs", 29, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = machine();
    std::vector<MeetingEvent> events;
    for (int second = 0; second <= 40; ++second) {
      std::vector<Proc> procs;
      if (second < 10) procs.push_back(kZoom);
      if (second >= c.other_from) procs.push_back(kTeams);
      for (auto& e : meeting_tick(m, at(second * 1s), procs)) {
        EXPECT_TRUE(e.kind == MeetingEvent::Kind::Started ? true : second == 30) << "ended at " << second << " s";
        if (e.kind == MeetingEvent::Kind::Started && e.app.slug == "microsoft_teams") {
          EXPECT_EQ(second, c.started_at);
        }
        events.push_back(e);
      }
    }
    ASSERT_EQ(events.size(), 3u) << describe(events);
    EXPECT_EQ(events[0].app.slug, "zoom");
    EXPECT_EQ(events[1].kind, MeetingEvent::Kind::Ended);
    EXPECT_EQ(events[1].id, 1u);
    EXPECT_EQ(events[1].app.slug, "zoom");
    EXPECT_EQ(events[2].kind, MeetingEvent::Kind::Started);
    EXPECT_EQ(events[2].id, 2u);
    EXPECT_EQ(events[2].app.slug, "microsoft_teams");
    EXPECT_EQ(phase_name(m), "meeting");
  }

  // The other application stops before the end: nothing of it remains, and after the end the
  // usual cooldown holds.
  auto m = machine();
  every_second(m, 0, 9, std::vector{kZoom, kTeams});
  EXPECT_TRUE(every_second(m, 10, 29, {}).empty());
  ASSERT_EQ(meeting_tick(m, at(30s), {}).size(), 1u);
  EXPECT_EQ(phase_name(m), "idle");
  meeting_tick(m, at(31s), std::vector{kTeams});
  EXPECT_EQ(phase_name(m), "idle");
}

TEST(MeetingMachine, ALiveSessionSilencesStartAndDecidesWhatTheEndAsks) {
  struct Case {
    bool active_at_start;
    bool active_at_end;
    bool keep;
    bool started_event;
    bool ended_session_active;
  };
  const Case cases[] = {
      {true, true, false, false, true},    // live throughout: only the end, offering to stop
      {true, true, true, false, false},    // the user chose to keep the session
      {false, false, true, true, false},   // keep without a live session
      {false, true, false, true, true},    // a session started during the meeting
  };
  for (const auto& c : cases) {
    auto m = machine();
    m.session_active = c.active_at_start;
    meeting_tick(m, at(0s), std::vector{kZoom});
    auto s = meeting_tick(m, at(3s), std::vector{kZoom});
    EXPECT_EQ(s.size(), c.started_event ? 1u : 0u);
    EXPECT_EQ(std::get<InMeeting>(m.phase).id, 1u);  // the id is used either way
    m.session_active = c.active_at_end;
    m.keep_session = c.keep;
    EXPECT_TRUE(every_second(m, 4, 23, {}).empty());
    auto e = meeting_tick(m, at(24s), {});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, 1u);
    EXPECT_EQ(e[0].session_active, c.ended_session_active);
    EXPECT_EQ(m.next_id, 2u);
  }
}

TEST(MeetingMachine, AClockGapRestartsRunningTimersButAnExactGapDoesNot) {
  auto m = machine();
  meeting_tick(m, at(0s), std::vector{kZoom});
  EXPECT_TRUE(meeting_tick(m, at(15s), std::vector{kZoom}).empty());  // slept: pending restarts
  EXPECT_EQ(std::get<Pending>(m.phase).since, at(15s));
  EXPECT_TRUE(meeting_tick(m, at(17s), std::vector{kZoom}).empty());
  EXPECT_EQ(meeting_tick(m, at(18s), std::vector{kZoom}).size(), 1u);
  meeting_tick(m, at(19s), {});
  EXPECT_TRUE(meeting_tick(m, at(35s), {}).empty());  // 16 s gap: absence restarts
  EXPECT_EQ(std::get<InMeeting>(m.phase).absent_since, at(35s));

  auto n = machine();
  meeting_tick(n, at(0s), std::vector{kZoom});
  EXPECT_EQ(meeting_tick(n, at(10s), std::vector{kZoom}).size(), 1u);  // exactly clock_gap
}

TEST(MeetingMachine, TimeGoingBackwardsCountsAsNoTime) {
  auto m = machine();
  meeting_tick(m, at(10s), std::vector{kZoom});
  EXPECT_TRUE(meeting_tick(m, at(5s), std::vector{kZoom}).empty());
  EXPECT_EQ(phase_name(m), "pending");
  EXPECT_TRUE(meeting_tick(m, at(12s), std::vector{kZoom}).empty());
  EXPECT_EQ(meeting_tick(m, at(13s), std::vector{kZoom}).size(), 1u);
}

TEST(MeetingMachine, TicksWhileDisabledProduceNothingAndForgetTheTimes) {
  auto m = machine();
  meeting_tick(m, at(0s), std::vector{kZoom});
  meeting_tick(m, at(3s), std::vector{kZoom});
  m.enabled = false;
  EXPECT_TRUE(meeting_tick(m, at(4s), std::vector{kZoom}).empty());
  EXPECT_EQ(phase_name(m), "idle");
  EXPECT_FALSE(m.last_tick.has_value());
  EXPECT_FALSE(m.cooldown_from.has_value());
  EXPECT_EQ(m.next_id, 2u);
}

// Detection switched off and on during a meeting: the same process still recording is the same
// meeting (its id, its dismissal); another process, or none, is not.
TEST(MeetingMachine, AMeetingSwitchedOffAndOnGoesOnWhileItsProcessRecords) {
  struct Case {
    const char* what;
    bool dismissed;
    bool session_active;
    std::vector<Proc> after;  // listed at the first tick after switching on
    bool same;                // goes on under id 1
    bool started;             // a "started" event at that tick
  };
  const Proc zoom_again{21, "C:/Zoom/Zoom.exe"};
  const Case cases[] = {
      {"dismissed, still recording", true, false, {kZoom}, true, false},
      {"not dismissed, still recording: offered again", false, false, {kNotepad, kZoom}, true, true},
      {"not dismissed, a session live", false, true, {kZoom}, true, false},
      {"dismissed, Zoom restarted meanwhile", true, false, {zoom_again}, false, false},
      {"dismissed, Zoom gone", true, false, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = machine();
    m.session_active = c.session_active;
    meeting_tick(m, at(0s), std::vector{kZoom});
    meeting_tick(m, at(3s), std::vector{kZoom});
    ASSERT_EQ(phase_name(m), "meeting");
    std::get<InMeeting>(m.phase).dismissed = c.dismissed;
    m.set_enabled(false);
    EXPECT_EQ(phase_name(m), "idle");
    EXPECT_TRUE(meeting_tick(m, at(4s), std::vector{kZoom}).empty());  // a last tick while off
    m.set_enabled(true);
    const auto events = meeting_tick(m, at(60s), c.after);
    if (c.same) {
      ASSERT_EQ(phase_name(m), "meeting");
      EXPECT_EQ(std::get<InMeeting>(m.phase).id, 1u);
      EXPECT_EQ(std::get<InMeeting>(m.phase).dismissed, c.dismissed);
      ASSERT_EQ(events.size(), c.started ? 1u : 0u) << describe(events);
      if (c.started) {
        EXPECT_EQ(events[0].id, 1u);
      }
      // It ends as the meeting it was.
      every_second(m, 61, 80, {});
      auto ended = meeting_tick(m, at(81s), {});
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].id, 1u);
    } else {
      EXPECT_TRUE(events.empty()) << describe(events);
      EXPECT_EQ(phase_name(m), c.after.empty() ? "idle" : "pending");
      EXPECT_FALSE(m.suspended.has_value());
      if (!c.after.empty()) {
        auto started = meeting_tick(m, at(63s), c.after);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].id, 2u);  // a new meeting
      }
    }
  }
}

TEST(MeetingMachine, StateJsonForEachPhase) {
  auto m = machine();
  EXPECT_EQ(state_json(m.phase).dump(), R"({"phase":"idle","in_meeting":false,"app":null,"dismissed":false})");
  meeting_tick(m, at(0s), std::vector{kChrome});
  EXPECT_EQ(state_json(m.phase).dump(),
            R"({"phase":"pending","in_meeting":false,"app":{"slug":"chrome","name":"Chrome","exe":"chrome.exe","is_browser":true,"web_service":null},"dismissed":false})");
  meeting_tick(m, at(3s), std::vector{kChrome});
  std::get<InMeeting>(m.phase).dismissed = true;
  EXPECT_EQ(state_json(m.phase)["phase"], "meeting");
  EXPECT_EQ(state_json(m.phase)["in_meeting"], true);
  EXPECT_EQ(state_json(m.phase)["dismissed"], true);
}
