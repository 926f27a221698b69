// The health rules and the restart budget, driven with explicit times.
#include <gtest/gtest.h>

#include "app_core/health.h"
#include "transcription/transcriber.h"

using namespace app_core::health;
using Kind = RecoveryAction::Kind;

namespace {

// A pipeline in good health at `now`: the heartbeat moves, blocks arrive, workers keep up.
struct Healthy {
  HealthObservation obs;
  Healthy() {
    obs.audio_running = true;
    obs.system.peak = 0.0f;
  }
  HealthObservation& at(std::uint64_t now, bool beat = true) {
    obs.now_ms = now;
    if (beat) obs.heartbeat += 1;
    obs.mic.blocks += 1;
    obs.system.blocks += 1;
    obs.system.last_block_ms = now;
    obs.mic.last_block_ms = now;
    return obs;
  }
};

std::vector<std::string> describe(const std::vector<RecoveryAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    switch (a.kind) {
      case Kind::RestartAudio: out.push_back("restart-audio"); break;
      case Kind::ReopenStream: out.push_back(std::string("reopen-") + (a.source == Source::System ? "system" : "mic")); break;
      case Kind::RestartWorker: out.push_back(std::string("restart-") + (a.source == Source::System ? "system" : "mic")); break;
      case Kind::GaveUp: out.push_back("gave-up " + std::string(component_id(a.component)) + ": " + a.text); break;
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(HealthRules, AHeartbeatStandingStillForTheTimeoutRestartsTheAudioWorkerAndNothingElseIsJudged) {
  HealthMonitor m;
  Healthy h;
  EXPECT_TRUE(check_health(m, h.at(1000)).empty());
  // The heartbeat stands still: 4999 ms is not yet a problem, 5000 ms is; a dead worker waits
  // for the next check.
  EXPECT_EQ(describe(check_health(m, h.at(5999, false))), Strings{});
  h.obs.workers[0].alive = false;
  EXPECT_EQ(describe(check_health(m, h.at(6000, false))), Strings{"restart-audio"});

  HealthMonitor m2;
  Healthy h2;
  check_health(m2, h2.at(0));
  h2.obs.audio_running = false;
  h2.obs.workers[1].alive = false;
  EXPECT_EQ(describe(check_health(m2, h2.at(100))), Strings{"restart-audio"});
}

TEST(HealthRules, SystemCaptureIsReopenedOnlyWhenSoundPlaysAndNoBlockArrives) {
  HealthMonitor m;
  Healthy h;
  h.obs.system.peak = 0.2f;
  // Sound for 3 s with blocks arriving: fine.
  for (std::uint64_t t = 0; t <= 4000; t += 1000) EXPECT_TRUE(check_health(m, h.at(t)).empty()) << t;
  // Blocks stop at 4000 while the sound goes on: reported once 3 s have passed without one.
  auto stalled = [&](std::uint64_t t) {
    h.obs.now_ms = t;
    h.obs.heartbeat += 1;
    h.obs.mic.blocks += 1;
    return describe(check_health(m, h.obs));
  };
  EXPECT_EQ(stalled(6000), Strings{});
  EXPECT_EQ(stalled(7000), Strings{"reopen-system"});
  // A new episode starts at the report: another 3 s of sound are needed (and the hold-off).
  EXPECT_EQ(stalled(8000), Strings{});
  EXPECT_EQ(stalled(9000), Strings{});
  EXPECT_EQ(stalled(10000), Strings{"reopen-system"});
  // Quiet output: a silent loopback is no stall.
  h.obs.system.peak = 0.001f;
  EXPECT_EQ(stalled(20000), Strings{});
  h.obs.system.peak = std::nullopt;  // no reading: the rule is off
  EXPECT_EQ(stalled(30000), Strings{});
}

TEST(HealthRules, MicrophoneWithoutBlocksIsReopenedButNotWhileItsDeviceIsMissing) {
  HealthMonitor m;
  Healthy h;
  check_health(m, h.at(0));
  auto frozen = [&](std::uint64_t t, bool missing) {
    h.obs.now_ms = t;
    h.obs.heartbeat += 1;
    h.obs.system.blocks += 1;
    h.obs.mic.missing = missing;
    return describe(check_health(m, h.obs));
  };
  EXPECT_EQ(frozen(4999, false), Strings{});
  EXPECT_EQ(frozen(5000, false), Strings{"reopen-mic"});
  EXPECT_EQ(frozen(20000, true), Strings{});
  EXPECT_EQ(frozen(24000, false), Strings{});
  EXPECT_EQ(frozen(25000, false), Strings{"reopen-mic"});
}

// A stream that ended is a dead side whatever plays: reported at the first check, with speech
// pauses or no level reading at all; not again while its reopen is pending or its device is
// missing (device following's business); the waiting rules have nothing to judge meanwhile.
TEST(HealthRules, AnEndedStreamIsReportedAtOnceAndOnlyWhileNoReopenIsPending) {
  struct Case {
    const char* name;
    bool mic;
    std::optional<float> peak;
  };
  const Case cases[] = {{"system, quiet output", false, 0.001f},
                        {"system, no level reading", false, std::nullopt},
                        {"system, sound playing", false, 0.3f},
                        {"microphone", true, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthMonitor m;
    Healthy h;
    h.obs.system.peak = c.peak;
    check_health(m, h.at(0));
    CaptureObservation& side = c.mic ? h.obs.mic : h.obs.system;
    const char* reopen = c.mic ? "reopen-mic" : "reopen-system";
    auto dead = [&](std::uint64_t t, bool pending, bool missing = false) {
      h.obs.now_ms = t;
      h.obs.heartbeat += 1;
      (c.mic ? h.obs.system : h.obs.mic).blocks += 1;  // the other side keeps delivering
      (c.mic ? h.obs.system : h.obs.mic).last_block_ms = t;
      side.ended = true;
      side.reopen_pending = pending;
      side.missing = missing;
      return describe(check_health(m, h.obs));
    };
    EXPECT_EQ(dead(100, false), Strings{reopen});
    // Pending for 20 s: no second report, and no stall report either.
    for (std::uint64_t t = 1000; t <= 20000; t += 1000) EXPECT_EQ(dead(t, true), Strings{}) << t;
    // The device left the list: nothing to reopen until it is followed.
    EXPECT_EQ(dead(21000, false, true), Strings{});
    // The request was dropped (six failed tries): reported again, the hold-off having passed.
    EXPECT_EQ(dead(22000, false), Strings{reopen});
  }
}

// A stream that ended with the sound server (it went away) is not a failing stream: however
// often the server goes and comes back, no reopen is proposed by the rules (the supervisor asks
// for it outside the budget) and nothing gives up; the rules that wait for audio keep still.
TEST(HealthRules, AStreamThatEndedWithTheSoundServerSpendsNoRestartBudget) {
  HealthMonitor m;
  Healthy h;
  h.obs.system.peak = 0.3f;
  check_health(m, h.at(0));
  for (int away = 0; away < 10; ++away) {
    SCOPED_TRACE(away);
    const std::uint64_t t0 = 1000 + static_cast<std::uint64_t>(away) * 20000;
    for (std::uint64_t t = t0; t < t0 + 10000; t += 1000) {
      h.obs.now_ms = t;
      h.obs.heartbeat += 1;
      h.obs.system.peak.reset();  // no level while the server is away
      for (CaptureObservation* side : {&h.obs.system, &h.obs.mic}) {
        side->ended = true;
        side->server_gone = true;
        side->reopen_pending = (t - t0) % 2000 == 0;  // the worker's tries come and go
      }
      EXPECT_EQ(describe(check_health(m, h.obs)), Strings{}) << t;
    }
    // Back: both reopened, audio flows.
    for (CaptureObservation* side : {&h.obs.system, &h.obs.mic}) *side = CaptureObservation{};
    h.obs.system.peak = 0.3f;
    for (std::uint64_t t = t0 + 10000; t < t0 + 20000; t += 1000) EXPECT_EQ(describe(check_health(m, h.at(t))), Strings{}) << t;
  }
  EXPECT_FALSE(m.any_gave_up());
}

// A sound server that does not answer (frozen) keeps its streams open and delivers nothing: no
// capture is judged while it is away, however long, and the microphone's stall is timed afresh
// from its return.
TEST(HealthRules, NoCaptureIsJudgedWhileTheSoundServerDoesNotAnswer) {
  HealthMonitor m;
  Healthy h;
  check_health(m, h.at(0));
  h.obs.system.peak = 0.3f;  // a level read just before it froze: sound plays, nothing arrives
  h.obs.server_away = true;
  for (std::uint64_t t = 1000; t <= 120000; t += 1000) {
    h.obs.now_ms = t;
    h.obs.heartbeat += 1;
    EXPECT_EQ(describe(check_health(m, h.obs)), Strings{}) << t;
  }
  h.obs.server_away = false;
  h.obs.system.peak.reset();
  for (std::uint64_t t = 121000; t < 125000; t += 1000) {
    h.obs.now_ms = t;
    h.obs.heartbeat += 1;
    EXPECT_EQ(describe(check_health(m, h.obs)), Strings{}) << t;
  }
  h.obs.now_ms = 125000;  // five seconds after the return, as after any other moment
  EXPECT_EQ(describe(check_health(m, h.obs)), Strings{"reopen-mic"});
  EXPECT_FALSE(m.any_gave_up());
}

// While the audio worker waits on the sound server to reopen a stream, its heartbeat stands
// still without its being stalled: no restart then; once it is free again, the time counts.
TEST(HealthRules, AHeartbeatStandingStillWhileAReopenWaitsOnTheServerIsNoStall) {
  HealthMonitor m;
  Healthy h;
  check_health(m, h.at(0));
  h.obs.audio_busy = true;
  for (std::uint64_t t = 1000; t <= 20000; t += 1000) EXPECT_EQ(describe(check_health(m, h.at(t, false))), Strings{}) << t;
  h.obs.audio_busy = false;
  EXPECT_EQ(describe(check_health(m, h.at(24999, false))), Strings{});
  EXPECT_EQ(describe(check_health(m, h.at(25000, false))), Strings{"restart-audio"});
}

// The worker is seen well at first, then as the case has it 15 s (the backlog limit) later, its
// progress count the same unless it moves.
TEST(HealthRules, EachWorkerIsReportedForTheFirstProblemThatHolds) {
  struct Case {
    const char* name;
    WorkerObservation w;  // backlog, request age, alive, progress, service silent
    std::string want;
    bool moves = false;  // the worker's progress count moves between the checks
  };
  const std::vector<Case> cases = {
      {"ended", {0, 0, false, 0, 0}, "worker ended"},
      {"ended with a backlog", {1500, 100000, false, 0, 100000}, "worker ended"},
      // Behind a request the service does not answer: the service's doing (given up as hung,
      // outside the budget: see SpeechService), not the worker's.
      {"piling up behind a service that answers nothing", {1500, 80000, true, 0, 80000}, ""},
      {"piling up with no request out", {1500, 0, true, 0, 0}, "audio is piling up unprocessed"},
      {"a request older than its limit", {1499, 90000, true, 0, 90000}, "one transcription request has not returned"},
      {"within every limit", {1499, 89999, true, 0, 89999}, ""},
      // A slow service (its first requests while it loads, a busy machine) that answers: no stall.
      {"piling up behind a slow service that answers", {2100, 21000, true, 0, 1000}, ""},
      {"piling up while the worker catches up", {1500, 0, true, 0, 0}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Give up at once (the reason is in the text); no request is given up as hung here.
    HealthMonitor m(HealthSettings{.max_restarts = 0, .hang_cap_ms = 1000000});
    Healthy h;
    h.obs.workers[1] = WorkerObservation{0, 0, true, c.w.progress, 0};
    auto got = describe(check_health(m, h.at(0)));
    h.obs.workers[1] = c.w;
    if (c.moves) h.obs.workers[1].progress += 1;
    for (auto& a : describe(check_health(m, h.at(15000)))) got.push_back(a);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << testing::PrintToString(got);
    } else {
      EXPECT_EQ(got, Strings{"gave-up mic-worker: speech recognition (you) stopped (" + c.want +
                             ") and 0 automatic restarts did not fix it"});
    }
  }
}

// Audio piling up is a stall only once the worker has not moved for the backlog limit: a
// worker that handles a block or gets an answer starts the count again.
TEST(HealthRules, AWorkerThatMovesIsNotStalledWhateverWaits) {
  HealthMonitor m;
  Healthy h;
  h.obs.workers[0] = WorkerObservation{3000, 0, true, 7, 0};
  EXPECT_TRUE(check_health(m, h.at(0)).empty());
  h.obs.workers[0].progress = 8;
  EXPECT_TRUE(check_health(m, h.at(14999)).empty());
  EXPECT_TRUE(check_health(m, h.at(29998)).empty());
  EXPECT_EQ(describe(check_health(m, h.at(29999))), Strings{"restart-system"});
}

TEST(RestartBudget, ThreeRestartsWithGrowingHoldOffThenGiveUp) {
  HealthMonitor m;
  Healthy h;
  h.obs.workers[0].alive = false;
  std::vector<std::string> log;
  for (std::uint64_t t = 0; t <= 20000; t += 500) {
    for (const auto& a : describe(check_health(m, h.at(t)))) log.push_back(std::to_string(t) + " " + a);
  }
  // Hold-offs of 2, 4 and 8 s; problems inside them are ignored without using the budget.
  EXPECT_EQ(log, (Strings{"0 restart-system", "2000 restart-system", "6000 restart-system",
                          "14000 gave-up system-worker: speech recognition (other side) stopped (worker ended) and 3 "
                          "automatic restarts did not fix it"}));
  // Given up: nothing more, however long the problem lasts.
  EXPECT_TRUE(check_health(m, h.at(60000)).empty());
  EXPECT_TRUE(m.any_gave_up());
}

TEST(RestartBudget, RestartsOlderThanTheWindowNoLongerCount) {
  HealthMonitor m;
  Healthy h;
  for (std::uint64_t minute = 0; minute < 10; ++minute) {
    h.obs.workers[1].alive = false;
    EXPECT_EQ(describe(check_health(m, h.at(minute * 60000))), Strings{"restart-mic"}) << minute;
    h.obs.workers[1].alive = true;
    EXPECT_TRUE(check_health(m, h.at(minute * 60000 + 1000)).empty());
  }
}

TEST(Recovery, GivenUpComponentsComeBackTogetherAndStartWithAnEmptyRecord) {
  HealthMonitor m(HealthSettings{.max_restarts = 0});
  Healthy h;
  check_health(m, h.at(0));
  // The microphone delivers nothing and the system worker is dead: both given up.
  h.obs.workers[0].alive = false;
  h.obs.now_ms = 5000;
  h.obs.heartbeat += 1;
  auto first = describe(check_health(m, h.obs));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].rfind("gave-up mic-capture: microphone capture stopped (no audio arriving)", 0), 0u);
  EXPECT_EQ(first[1].rfind("gave-up system-worker:", 0), 0u);
  // Not in the very check that gave up on them.
  EXPECT_TRUE(recovered_components(m, h.obs).empty());

  // A fresh worker runs and microphone blocks flow again.
  h.obs.workers[0] = WorkerObservation{0, 0, true};
  check_health(m, h.at(6000));
  EXPECT_EQ(recovered_components(m, h.obs), (std::vector<std::size_t>{kMicCapture, kSystemWorker}));
  EXPECT_FALSE(m.any_gave_up());
  EXPECT_TRUE(m.components[kMicCapture].restarts.empty());
  EXPECT_EQ(m.components[kMicCapture].next_allowed_ms, 0u);
}

TEST(Recovery, EachComponentHasItsOwnTest) {
  HealthMonitor m;
  for (std::size_t c = 0; c < kComponentCount; ++c) m.components[c].gave_up = true;
  HealthObservation obs;
  obs.now_ms = 10000;
  obs.audio_running = true;
  for (auto& [c, rec] : m.components) rec.gave_up_ms = 5000;
  m.heartbeat_moved_ms = 7500;   // 2500 ms ago: not under half the 5000 ms timeout
  m.mic_blocks_moved_ms = 8001;  // 1999 ms ago
  obs.system.peak = 0.5f;
  obs.system.last_block_ms = 8500;  // 1500 ms ago: not recent enough while sound plays
  obs.workers[0] = {199, 29999, true};
  obs.workers[1] = {200, 0, true};
  EXPECT_EQ(recovered_components(m, obs), (std::vector<std::size_t>{kMicCapture, kSystemWorker}));
  m.heartbeat_moved_ms = 7501;
  obs.system.peak = 0.004f;
  EXPECT_EQ(recovered_components(m, obs), (std::vector<std::size_t>{kAudio, kSystemCapture}));

  // Signs of life from before the give-up do not count.
  HealthMonitor late;
  late.components[kAudio].gave_up = true;
  late.components[kAudio].gave_up_ms = 9000;
  late.components[kSystemCapture].gave_up = true;
  late.components[kSystemCapture].gave_up_ms = 9000;
  late.heartbeat_moved_ms = 9000;
  obs.system.peak = 0.5f;
  obs.system.last_block_ms = 9000;
  EXPECT_TRUE(recovered_components(late, obs).empty());
  obs.system.last_block_ms = 9001;
  late.heartbeat_moved_ms = 9001;
  EXPECT_EQ(recovered_components(late, obs), (std::vector<std::size_t>{kAudio, kSystemCapture}));

  // A stream that has ended is not working again, whatever the output's level says.
  HealthMonitor dead;
  dead.components[kSystemCapture].gave_up = true;
  dead.components[kMicCapture].gave_up = true;
  dead.mic_blocks_moved_ms = 9500;
  obs.system.peak = std::nullopt;
  obs.system.ended = true;
  obs.mic.ended = true;
  EXPECT_TRUE(recovered_components(dead, obs).empty());
  obs.system.ended = false;
  obs.mic.ended = false;
  EXPECT_EQ(recovered_components(dead, obs), (std::vector<std::size_t>{kSystemCapture, kMicCapture}));
}

TEST(Components, IdsAndDisplayNames) {
  EXPECT_STREQ(component_id(kAudio), "audio");
  EXPECT_STREQ(component_id(kMicWorker), "mic-worker");
  EXPECT_STREQ(component_display_name(kSystemCapture), "system-audio capture");
  EXPECT_STREQ(component_display_name(kSystemWorker), "speech recognition (other side)");
}

// The speech service as the live screen tells it: a side whose requests fail for a passing
// reason for a second is the worst there is (cannot be reached, before errs, before slow); a
// request out three times as long as the service's recent answers would take (6 s at least)
// tells of a slow one. The side that sees it longest is named.
TEST(SpeechService, TheWorstSideTellsWhatTheServiceDoes) {
  using transcription::Failure;
  struct Side {
    std::uint64_t failing_ms, request_age_ms;
    Failure failure;
    std::optional<std::uint64_t> expected_ms;
  };
  struct Case {
    const char* name;
    Side system, mic;
    SpeechState want;
    std::uint64_t want_for;
    Source want_side;
  };
  const Side fine{0, 0, Failure::None, std::nullopt};
  const std::vector<Case> cases = {
      {"both answer", fine, fine, SpeechState::Ok, 0, Source::System},
      {"one failure a moment ago", {999, 0, Failure::Unreachable, {}}, fine, SpeechState::Ok, 0, Source::System},
      {"refused for a second", fine, {1000, 0, Failure::Unreachable, {}}, SpeechState::Unreachable, 1000, Source::Mic},
      {"errs", {4000, 0, Failure::ServerError, {}}, fine, SpeechState::Failing, 4000, Source::System},
      {"timed out", {2000, 0, Failure::TimedOut, {}}, fine, SpeechState::Slow, 2000, Source::System},
      {"refused beats errs", {9000, 0, Failure::ServerError, {}}, {1500, 0, Failure::Unreachable, {}},
       SpeechState::Unreachable, 1500, Source::Mic},
      {"tried again after failing: counts from the first", {3000, 7000, Failure::Unreachable, {}}, fine,
       SpeechState::Unreachable, 7000, Source::System},
      {"a request out 6 s before any answer", {0, 6000, Failure::None, {}}, fine, SpeechState::Slow, 6000, Source::System},
      {"5.9 s", {0, 5999, Failure::None, {}}, fine, SpeechState::Ok, 0, Source::System},
      {"three times its 3 s", fine, {0, 8999, Failure::None, 3000}, SpeechState::Ok, 0, Source::System},
      {"three times its 3 s, reached", fine, {0, 9000, Failure::None, 3000}, SpeechState::Slow, 9000, Source::Mic},
      {"the longer wait is named", {0, 7000, Failure::None, {}}, {0, 8000, Failure::None, {}}, SpeechState::Slow, 8000,
       Source::Mic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthObservation obs;
    obs.now_ms = 100000;
    for (std::size_t i = 0; i < 2; ++i) {
      const Side& s = i == 0 ? c.system : c.mic;
      obs.workers[i].failing_ms = s.failing_ms;
      obs.workers[i].request_age_ms = s.request_age_ms;
      obs.workers[i].failure = static_cast<std::uint8_t>(s.failure);
      obs.workers[i].expected_ms = s.expected_ms;
    }
    const SpeechVerdict v = judge_speech_service(HealthSettings{}, obs);
    EXPECT_EQ(speech_state_name(v.state), std::string(speech_state_name(c.want)));
    EXPECT_EQ(v.for_ms, c.want_for);
    if (c.want != SpeechState::Ok) EXPECT_EQ(v.side, c.want_side);
  }
  // A dead worker says nothing of the service.
  HealthObservation obs;
  obs.workers[0] = WorkerObservation{0, 60000, false};
  EXPECT_EQ(judge_speech_service(HealthSettings{}, obs).state, SpeechState::Ok);
}

// A request out far longer than the service's answers take is given up as hung: six times what
// its recent answers would take, 15 s at least and 45 s at most (45 s before any answer). The
// worker is replaced outside the restart budget, once per request; each such in a row doubles the
// next bound, and an answer brings it back.
TEST(SpeechService, ARequestTheServiceHangsOnIsGivenUpAtABoundOfItsOwnOutsideTheBudget) {
  EXPECT_EQ(hung_after_ms(HealthSettings{}, std::nullopt, 0), 45000u);
  EXPECT_EQ(hung_after_ms(HealthSettings{}, 1000, 0), 15000u);
  EXPECT_EQ(hung_after_ms(HealthSettings{}, 4000, 0), 24000u);
  EXPECT_EQ(hung_after_ms(HealthSettings{}, 4000, 1), 45000u);
  EXPECT_EQ(hung_after_ms(HealthSettings{}, 20000, 0), 45000u);
  EXPECT_EQ(hung_after_ms(HealthSettings{}, 1000, 1), 30000u);
  EXPECT_EQ(slow_after_ms(HealthSettings{}, std::nullopt), 6000u);
  EXPECT_EQ(slow_after_ms(HealthSettings{}, 2500), 7500u);

  HealthMonitor m(HealthSettings{.max_restarts = 0});  // the budget is spent at once: it must not be used
  Healthy h;
  auto at = [&](std::uint64_t now, std::uint64_t started, std::uint64_t answered) {
    h.obs.workers[0] = WorkerObservation{0, now - started, true, 0, 0};
    h.obs.workers[0].expected_ms = 1000;
    h.obs.workers[0].answered = answered;
    const auto actions = check_health(m, h.at(now));
    std::vector<std::string> out;
    for (const auto& a : actions) {
      out.push_back(describe({a}).front() + (a.service_hung ? " (hung)" : ""));
    }
    return out;
  };
  EXPECT_TRUE(at(14999, 0, 5).empty());
  EXPECT_EQ(at(15000, 0, 5), Strings{"restart-system (hung)"});
  EXPECT_TRUE(at(20000, 0, 5).empty()) << "the same request is given up once";
  // Sent again on the new worker: its bound is twice as long.
  EXPECT_TRUE(at(15000 + 29999, 15000, 5).empty());
  EXPECT_EQ(at(15000 + 30000, 15000, 5), Strings{"restart-system (hung)"});
  // An answer: the next request has the first bound again.
  EXPECT_TRUE(at(50000, 46000, 6).empty());
  EXPECT_EQ(at(61000, 46000, 6), Strings{"restart-system (hung)"});
  EXPECT_FALSE(m.any_gave_up());
}

// A recogniser worker given up on works again once its side is answered again, even while it
// still catches up with the audio that waited (lines flow): its notice does not linger.
TEST(Recovery, AGivenUpWorkerIsBackOnceItsSideIsAnsweredAgain) {
  HealthMonitor m(HealthSettings{.max_restarts = 0});
  Healthy h;
  h.obs.workers[1] = WorkerObservation{0, 0, false};
  h.obs.workers[1].answered = 4;
  ASSERT_EQ(check_health(m, h.at(1000)).size(), 1u);  // given up at once
  ASSERT_TRUE(m.any_gave_up());
  h.obs.workers[1] = WorkerObservation{3000, 0, true};  // 30 s of audio to catch up with
  h.obs.workers[1].answered = 4;
  check_health(m, h.at(2000));
  EXPECT_TRUE(recovered_components(m, h.obs).empty());
  h.obs.workers[1].answered = 5;
  check_health(m, h.at(3000));
  EXPECT_EQ(recovered_components(m, h.obs), (std::vector<std::size_t>{kMicWorker}));
}
