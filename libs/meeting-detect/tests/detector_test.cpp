// The detector with its thread: a clock that moves only when the thread sleeps, so every cycle
// happens at a known time and the test decides when the next one runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "meeting_detect/detector.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

using namespace meeting_detect;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// The detector thread's clock and sleep: a sleep advances the clock by its length, but only
// once the test lets that cycle finish.
class Stepper {
 public:
  // Takes the same lock as sleep(), which moves the time on the detector thread.
  Instant now() {
    std::lock_guard l(m_);
    return now_;
  }
  // Runs on the detector thread. Each sleep takes the next number and blocks until allowed_
  // reaches it. With begun_ at 1 and allowed_ at 0 the thread sits in its first sleep; step(4)
  // raises allowed_ to 4, sleeps 1 to 4 pass, and the thread blocks again in sleep 5.
  void sleep(Duration d, const std::atomic<bool>& stop) {
    std::unique_lock l(m_);
    // Recorded on entry, so slept() also lists the sleep the thread is still blocked in.
    slept_.push_back(d);
    const int mine = ++begun_;
    cv_.notify_all();
    while (allowed_ < mine && !stop.load()) cv_.wait_for(l, 5ms);
    // Stopped in sleep 5 with allowed_ at 4, this makes it 5, so the next started() waits for
    // sleep 6, the new thread's first. Left at 4, started() would return at once on the strength
    // of the old thread's sleep.
    allowed_ = std::max(allowed_, mine);  // a stopped thread's last sleep counts as let through
    // Time moves after the wait, so while the thread is held the clock still shows the time of the
    // cycle just done.
    now_ += d;
  }
  // Lets `cycles` more cycles run and waits until the thread sleeps again.
  void step(int cycles = 1) {
    // Expects the thread to be blocked in sleep allowed_ + 1. Waiting for the sleep after the last
    // permitted one means that the results of all requested cycles are in place when this returns,
    // so a poll straight afterwards sees them.
    std::unique_lock l(m_);
    allowed_ += cycles;
    cv_.notify_all();
    wait_locked(l, allowed_ + 1);
  }
  // Waits for the thread's first sleep (its first cycle done).
  void started() {
    std::unique_lock l(m_);
    wait_locked(l, allowed_ + 1);
  }
  std::vector<Duration> slept() {
    std::lock_guard l(m_);
    return slept_;
  }

 private:
  // The 30 seconds are real time and turn a stuck thread into a failure instead of a hang. A fatal
  // assertion in a helper leaves only the helper, so the calling test carries on after it.
  void wait_locked(std::unique_lock<std::mutex>& l, int sleeps) {
    ASSERT_TRUE(cv_.wait_for(l, 30s, [&] { return begun_ >= sleeps; })) << "the detector thread did not reach sleep " << sleeps;
  }
  std::mutex m_;
  std::condition_variable cv_;
  // Starts an hour past the epoch, so a default-constructed Instant never equals the current time.
  Instant now_ = Instant{} + 1h;
  // Both counters run on for the life of the Stepper and are not reset when a test switches
  // detection off and on or builds another detector on the same clock.
  int begun_ = 0;
  int allowed_ = 0;
  std::vector<Duration> slept_;
};

// A source whose answers the test sets; counts how often it is opened and asked for titles.
struct Script {
  // Guards the fields below, which the test writes while the detector thread may read them through
  // a source.
  std::mutex m;
  std::vector<Proc> procs;
  // open_error makes the factory fail, before there is a source; list_error lets the source open
  // and then fails its process listing.
  std::optional<std::string> open_error, list_error;
  std::vector<std::string> titles;
  int opened = 0, title_calls = 0;
  std::vector<std::uint32_t> title_recorders;  // the recorders of the last title reading
};

// Holds a shared Script and no answers of its own, so a change made by the test reaches a source
// that is already open, and the counts outlive a source that is dropped and opened again.
class ScriptedSource : public ActivitySource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  vq::Result<std::vector<Proc>, std::string> processes() override {
    std::lock_guard l(s_->m);
    if (s_->list_error) return vq::fail(*s_->list_error);
    return s_->procs;
  }
  std::vector<std::string> window_titles(std::span<const std::uint32_t> recorders) override {
    std::lock_guard l(s_->m);
    ++s_->title_calls;
    s_->title_recorders.assign(recorders.begin(), recorders.end());
    return s_->titles;
  }

 private:
  std::shared_ptr<Script> s_;
};

// Builds the expected text with ordered_json, which keeps insertion order; the plain json type
// would sort the keys and the string comparison would fail.
std::string app_json(const char* slug, const char* name, const char* exe, bool browser, const char* service = nullptr) {
  // The service is tested first because a JSON string cannot be built from a null pointer, and
  // both branches must have the same type.
  OJson j = {{"slug", slug}, {"name", name}, {"exe", exe}, {"is_browser", browser}, {"web_service", service ? OJson(service) : OJson(nullptr)}};
  return j.dump();
}

// state and events are finished JSON and go in as they are. The error is plain text, so it passes
// through dump() for its quotes and escapes; an empty one stands for null.
std::string status_json(bool enabled, bool monitoring, const std::string& error, const std::string& state, const std::string& events) {
  return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"supported":true,"monitoring":)" +
         (monitoring ? "true" : "false") + R"(,"error":)" + (error.empty() ? "null" : OJson(error).dump()) + R"(,"state":)" +
         state + R"(,"events":)" + events + "}";
}

const std::string kIdle = R"({"phase":"idle","in_meeting":false,"app":null,"dismissed":false})";

class DetectorTest : public ::testing::Test {
 protected:
  // The detector keeps callbacks that use this fixture's clock, so it must not outlive the test
  // body that owns it.
  std::unique_ptr<MeetingDetector> make(bool fast, SourceFactory factory) {
    DetectorOptions o;
    o.fast = fast;
    o.factory = std::move(factory);
    o.now = [this] { return clock.now(); };
    o.sleep = [this](Duration d, const std::atomic<bool>& stop) { clock.sleep(d, stop); };
    // A fixed first id lets the expected events spell out ids 1 and 2.
    o.first_id = 1;
    return std::make_unique<MeetingDetector>(std::move(o));
  }
  std::unique_ptr<MeetingDetector> scripted(bool fast = true) {
    return make(fast, [s = script]() -> vq::Result<SourcePtr, std::string> {
      {
        std::lock_guard l(s->m);
        // Counted before the error check, so failed attempts to open are included.
        ++s->opened;
        if (s->open_error) return vq::fail(*s->open_error);
      }
      return SourcePtr(std::make_unique<ScriptedSource>(s));
    });
  }
  // Between steps the detector thread is held in its sleep, so a new list takes effect at the next
  // cycle.
  void set_procs(std::vector<Proc> p) {
    std::lock_guard l(script->m);
    script->procs = std::move(p);
  }

  Stepper clock;
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

class SnapshotDetector : public DetectorTest {
 protected:
  void write(const std::string& text) {
    // Written beside the target and then renamed over it, so a reader finds either the old content
    // or the whole new one. The stream is a temporary that closes at the end of this statement,
    // which flushes the text before the rename.
    std::ofstream(path.string() + ".tmp", std::ios::binary) << text;
    fs::rename(path.string() + ".tmp", path);
  }
  // Members are initialised in declaration order, and each of these three is built from the one
  // before it.
  test_support::TempDir temp_{"vq-detect"};
  const fs::path dir = temp_.path();
  const fs::path path = dir / "snapshot.json";
};

}  // namespace

// The factory must not have run: building and polling a detector opens no source until it is
// enabled.
TEST_F(DetectorTest, ANewDetectorIsDisabledWithoutAThread) {
  auto d = scripted();
  EXPECT_EQ(to_json(d->poll()).dump(), status_json(false, false, "", kIdle, "[]"));
  EXPECT_EQ(script->opened, 0);
}

// The snapshot file drives the detector through idle, pending, meeting and the end, with the
// events and status that meeting_poll returns. Fast profile: a cycle every 250 ms.
TEST_F(SnapshotDetector, ScenariosThroughTheSnapshotFile) {
  const std::string zoom = app_json("zoom", "Zoom", "/opt/zoom/zoom", false);
  const std::string chrome = app_json("chrome", "Chrome", "chrome.exe", true);
  const std::string chrome_meet = app_json("chrome", "Chrome", "chrome.exe", true, "Google Meet");
  auto pending = [](const std::string& app) { return R"({"phase":"pending","in_meeting":false,"app":)" + app + R"(,"dismissed":false})"; };
  auto meeting = [](const std::string& app, bool dismissed = false) {
    return R"({"phase":"meeting","in_meeting":true,"app":)" + app + R"(,"dismissed":)" + (dismissed ? "true" : "false") + "}";
  };
  auto started = [](int id, const std::string& app) { return R"({"kind":"started","id":)" + std::to_string(id) + R"(,"app":)" + app + "}"; };
  auto ended = [](int id, const std::string& app, bool active) {
    return R"({"kind":"ended","id":)" + std::to_string(id) + R"(,"app":)" + app + R"(,"session_active":)" + (active ? "true" : "false") + "}";
  };

  // The fields apply in order: file, action, cycles, then one poll. A poll takes the waiting
  // events, so events lists just what happened since the previous step.
  struct Step {
    const char* what;
    std::optional<std::string> file;                 // rewritten before the cycles run
    std::function<void(MeetingDetector&)> action;     // called before the cycles run
    // Zero is enough in a first step, because enabling already runs one cycle before started()
    // returns.
    int cycles;                                       // cycles to run before polling
    std::string state;
    std::string events;
    std::string error = {};
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  // The two files use the two accepted forms of a process, a [pid, exe] pair and an object.
  // Process 7 matches no application and must not affect the outcome.
  const std::string zoom_file = R"({"processes":[[7,"notes"],[42,"/opt/zoom/zoom"]]})";
  const std::string chrome_file = R"({"processes":[{"pid":9,"exe":"chrome.exe"}],"titles":["Inbox","Meet - abc-defg-hij"]})";
  // The counts follow from 250 ms cycles. Confirmation takes 1 s, so a process first seen in one
  // cycle is a meeting 4 cycles later. The 3 s grace starts at the first cycle without it, so 12
  // cycles reach 2.75 s and the 13th ends the meeting. The 1 s cooldown takes 4 more, which makes
  // 8 from one end to the next confirmed meeting. A silent start still uses up an id, hence id 2
  // for the second end in the live session.
  const std::vector<Scenario> scenarios = {
      {"a desktop meeting from start to end",
       {{"nothing records", "[]", nullptr, 0, kIdle, "[]"},
        {"Zoom records: pending", zoom_file, nullptr, 1, pending(zoom), "[]"},
        {"still short of the confirmation", std::nullopt, nullptr, 3, pending(zoom), "[]"},
        {"confirmed after 1 s", std::nullopt, nullptr, 1, meeting(zoom), "[" + started(1, zoom) + "]"},
        {"a second poll has no events", std::nullopt, nullptr, 0, meeting(zoom), "[]"},
        {"Zoom stops: the grace runs", "[]", nullptr, 12, meeting(zoom), "[]"},
        {"3 s absent: ended", std::nullopt, nullptr, 1, kIdle, "[" + ended(1, zoom, false) + "]"},
        {"cooldown: nothing becomes pending", zoom_file, nullptr, 3, kIdle, "[]"},
        {"after the cooldown: pending again", std::nullopt, nullptr, 1, pending(zoom), "[]"}}},
      {"a browser meeting named by the window titles",
       {{"Chrome records", chrome_file, nullptr, 0, pending(chrome), "[]"},
        {"confirmed with the service", std::nullopt, nullptr, 4, meeting(chrome_meet), "[" + started(1, chrome_meet) + "]"},
        {"ended keeps the service", "[]", nullptr, 13, kIdle, "[" + ended(1, chrome_meet, false) + "]"}}},
      {"a live session: no start, and the end offers to stop it unless kept",
       {{"session live, Zoom records", zoom_file, [](MeetingDetector& d) { d.set_session_active(true); }, 0, pending(zoom), "[]"},
        {"confirmed silently", std::nullopt, nullptr, 4, meeting(zoom), "[]"},
        {"ended asks to stop the session", "[]", nullptr, 13, kIdle, "[" + ended(1, zoom, true) + "]"},
        {"cooldown, then Zoom again", zoom_file, [](MeetingDetector& d) { d.keep_session(); }, 8, meeting(zoom), "[]"},
        {"kept: the end does not ask", "[]", nullptr, 13, kIdle, "[" + ended(2, zoom, false) + "]"}}},
      {"a dismissed meeting still ends",
       {{"Zoom records", zoom_file, nullptr, 4, meeting(zoom), "[" + started(1, zoom) + "]"},
        {"dismissed", std::nullopt, [](MeetingDetector& d) { d.dismiss(); }, 0, meeting(zoom, true), "[]"},
        {"ended", "[]", nullptr, 13, kIdle, "[" + ended(1, zoom, false) + "]"}}},
      {"a broken file is reported and the phase kept",
       {{"Zoom records", zoom_file, nullptr, 1, pending(zoom), "[]"},
        {"cut-off JSON", R"({"processes":[[42,"/opt/zo)", nullptr, 1, pending(zoom), "[]",
         "parse error at line 1, column 27: syntax error while parsing value - invalid string: missing closing quote; last read: '\"/opt/zo'"},
        {"readable again: the error clears and the pending time counted on", zoom_file, nullptr, 1, meeting(zoom),
         "[" + started(1, zoom) + "]"}}},
  };

  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // Clears what the previous scenario left in the shared file.
    write("[]");
    auto d = make(true, make_source_factory(path));
    // Enabling waits until the first step's file and action are in place, so the very first cycle
    // already sees them.
    bool enabled = false;
    for (const auto& st : sc.steps) {
      SCOPED_TRACE(st.what);
      if (st.file) write(*st.file);
      if (st.action) st.action(*d);
      if (!enabled) {
        d->set_enabled(true);
        clock.started();
        enabled = true;
      }
      if (st.cycles) clock.step(st.cycles);
      const std::string status = to_json(d->poll()).dump();
      EXPECT_EQ(status, status_json(true, true, st.error, st.state, st.events));
    }
    // The next scenario's detector runs on the same clock, so this thread has to leave its sleep
    // before started() is called again.
    d->set_enabled(false);
  }
}

// Opening the source succeeds, as the factory just stores the path; it is the reading that fails.
// The file is opened afresh for each listing, so its appearance is enough to recover.
TEST_F(SnapshotDetector, AMissingSnapshotFileIsAnErrorUntilItAppears) {
  auto d = make(true, make_source_factory(path));
  d->set_enabled(true);
  clock.started();
  EXPECT_EQ(to_json(d->poll()).dump(),
            status_json(true, true, "The meeting snapshot file " + path.string() + " does not exist.", kIdle, "[]"));
  // A bare array is taken as the process list, without titles.
  write(R"([[42,"zoom"]])");
  clock.step();
  EXPECT_EQ(d->poll().error, std::nullopt);
  EXPECT_EQ(state_json(d->poll().phase)["phase"], "pending");
}

// Uses the normal profile, whose regular sleep is 1 s. The first cycle and the six stepped ones
// fail to open, the eighth fails to list, and the last two succeed.
TEST_F(DetectorTest, FailuresBackOffUpToThirtySecondsAndTheFirstGoodCycleClearsTheError) {
  script->open_error = "Could not list capture devices: cannot connect to PulseAudio: Connection refused";
  auto d = scripted(false);
  d->set_enabled(true);
  clock.started();
  clock.step(6);
  auto s = d->poll();
  EXPECT_TRUE(s.monitoring);
  EXPECT_EQ(s.error, script->open_error);
  {
    std::lock_guard l(script->m);
    script->open_error.reset();
    // Opening now works but listing does not. The wait stays at 30 s, so a source that merely
    // opens does not end the run of failures.
    script->list_error = "Could not list capture devices: PulseAudio connection lost";
  }
  clock.step();
  EXPECT_EQ(d->poll().error, "Could not list capture devices: PulseAudio connection lost");
  {
    std::lock_guard l(script->m);
    script->list_error.reset();
  }
  clock.step();
  EXPECT_EQ(d->poll().error, std::nullopt);
  clock.step();
  // Eight failures double the wait from 1 s up to the limit of 30 s; the two good cycles return to
  // 1 s at once.
  const std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 1s, 1s};
  EXPECT_EQ(clock.slept(), want);
  // A failed listing drops the source: opened again after it.
  EXPECT_EQ(script->opened, 9);
  d->set_enabled(false);
}

TEST_F(DetectorTest, EnablingTwiceRunsOneThreadAndDisablingResetsEverythingButTheIds) {
  set_procs({{1, "zoom.exe"}});
  auto d = scripted();
  d->set_enabled(true);
  d->set_enabled(true);
  clock.started();
  clock.step(4);
  EXPECT_EQ(script->opened, 1);
  ASSERT_EQ(state_json(d->poll().phase)["phase"], "meeting");  // the started event is taken here
  set_procs({});
  // The process is gone for the full 3 s grace, and the event is deliberately not polled before
  // the switch goes off.
  clock.step(13);  // an "ended" event waits in the queue
  d->set_enabled(false);
  d->set_enabled(false);
  EXPECT_EQ(to_json(d->poll()).dump(), status_json(false, false, "", kIdle, "[]"));
  // Back on: the id counter goes on from where it was.
  set_procs({{1, "zoom.exe"}});
  d->set_enabled(true);
  clock.started();
  // Four cycles suffice because switching off also dropped the cooldown. Were it still running,
  // the meeting would need about 1 s more to be confirmed.
  clock.step(4);
  auto s = d->poll();
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].id, 2u);
  d->set_enabled(false);
}

// The keep request and the live session are set while detection is off and must still hold once it
// runs, whereas a dismissal counts only during a meeting.
TEST_F(DetectorTest, SessionFlagsSurviveSwitchingAndDismissOutsideAMeetingDoesNothing) {
  auto d = scripted();
  d->keep_session();     // idle: still recorded
  d->dismiss();          // idle: nothing
  d->set_session_active(true);
  d->set_enabled(true);
  clock.started();
  set_procs({{1, "zoom.exe"}});
  // The first cycle that sees the process makes it pending; the four after it complete the 1 s
  // confirmation.
  clock.step(1);
  d->dismiss();  // pending: nothing
  EXPECT_FALSE(d->poll().phase.index() == 2);
  clock.step(4);
  auto s = d->poll();
  EXPECT_TRUE(s.events.empty());  // a live session silences the start
  // Neither earlier dismissal may have been saved up for this meeting.
  EXPECT_FALSE(std::get<InMeeting>(s.phase).dismissed);
  set_procs({});
  clock.step(13);
  auto e = d->poll();
  ASSERT_EQ(e.events.size(), 1u);
  EXPECT_FALSE(e.events[0].session_active);  // kept before it started
  d->set_session_active(false);              // clears the keep request
  d->set_session_active(true);
  set_procs({{1, "zoom.exe"}});
  // Four cycles of cooldown and four of confirmation. With the keep request cleared, the end of
  // this meeting asks about the session again.
  clock.step(8);
  set_procs({});
  clock.step(13);
  auto f = d->poll();
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_TRUE(f.events[0].session_active);
  d->set_enabled(false);
}

TEST_F(DetectorTest, TitlesAreReadOnlyWhenABrowserMeetingStartsAndTwoServicesNameNone) {
  set_procs({{1, "zoom.exe"}});
  {
    std::lock_guard l(script->m);
    script->titles = {"Google Meet", "Zoom Meeting"};
  }
  auto d = scripted();
  d->set_enabled(true);
  clock.started();
  clock.step(8);
  EXPECT_EQ(script->title_calls, 0);  // a desktop application needs no titles
  set_procs({});
  // 13 cycles end the Zoom meeting and 4 more use up the cooldown, so the browser can become
  // pending in the next cycle.
  clock.step(17);
  // Zoom sits between two Firefox processes, to show that its pid is left out of the title request
  // while both browser pids are passed on.
  set_procs({{2, "/usr/lib/firefox-esr/firefox-esr"}, {3, "zoom.exe"}, {4, "/usr/lib/firefox-esr/firefox-esr"}});
  // The meeting is confirmed in the fifth of these cycles; the three that follow must not read the
  // titles again.
  clock.step(8);
  EXPECT_EQ(script->title_calls, 1);
  // Only the browser's own windows are asked for: those of its recording processes.
  EXPECT_EQ(script->title_recorders, (std::vector<std::uint32_t>{2, 4}));
  auto s = d->poll();
  std::vector<MeetingEvent> started;
  // This is the first poll, so the queue also holds the start and the end of the Zoom meeting.
  for (auto& e : s.events) if (e.kind == MeetingEvent::Kind::Started) started.push_back(e);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].app.slug, "firefox");
  EXPECT_EQ(started[1].app.web_service, std::nullopt);
  d->set_enabled(false);
}

// The issue seen by a user: a dismissed meeting offered again 3 s after detection was switched
// off and on. The same meeting (its process still records) stays dismissed, under its id, and
// its end is still told.
TEST_F(DetectorTest, ADismissedMeetingStaysDismissedWhateverTheSwitchDoes) {
  set_procs({{1, "zoom.exe"}});
  auto d = scripted();
  d->set_enabled(true);
  clock.started();
  clock.step(4);
  auto first = d->poll();
  ASSERT_EQ(first.events.size(), 1u);
  const std::uint64_t id = first.events[0].id;
  d->dismiss();
  // Repeated to show that the remembered dismissal is not used up by the first return of the
  // meeting.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    d->set_enabled(false);
    // While off, the reported phase is idle even though the dismissal is still remembered.
    EXPECT_EQ(state_json(d->poll().phase)["phase"], "idle");
    d->set_enabled(true);
    clock.started();
    // Twice the confirmation time, so a start event that came late would show up as well.
    clock.step(8);
    auto s = d->poll();
    EXPECT_TRUE(s.events.empty()) << to_json(s).dump();
    ASSERT_EQ(state_json(s.phase)["phase"], "meeting");
    EXPECT_EQ(std::get<InMeeting>(s.phase).id, id);
    EXPECT_TRUE(std::get<InMeeting>(s.phase).dismissed);
  }
  set_procs({});
  // The dismissal silences the offer and not the end, which carries the id from before the
  // switching.
  clock.step(13);
  auto e = d->poll();
  ASSERT_EQ(e.events.size(), 1u);
  EXPECT_EQ(e.events[0].kind, MeetingEvent::Kind::Ended);
  EXPECT_EQ(e.events[0].id, id);
  d->set_enabled(false);
}

// Meeting ids go on from a point of this launch: a second launch never repeats the first's, so a
// session the page made for a meeting of an earlier launch is never taken for a new one.
TEST(MeetingIds, EachLaunchStartsPastTheLastAndStaysExactInThePage) {
  using std::chrono::system_clock;
  const auto t = system_clock::time_point(std::chrono::milliseconds(1'765'929'600'000));  // 2025-12-17
  // The id is the launch time in milliseconds times 1000, plus 1.
  EXPECT_EQ(first_meeting_id(t), 1'765'929'600'000'001u);
  // A launch a second later starts 1000 seconds' worth of ids past: a thousand meetings a
  // millisecond would be needed to meet the earlier launch's ids.
  EXPECT_EQ(first_meeting_id(t + 1s) - first_meeting_id(t), 1'000'000u);
  for (int year : {2026, 2100, 2250}) {
    // 31'557'600 is the number of seconds in 365.25 days. The cast widens the product, which for
    // 2100 is about 4.1 billion and too large for a 32-bit int.
    const auto when = system_clock::time_point(std::chrono::seconds(std::int64_t(year - 1970) * 31'557'600));
    // Integers below 2^53 are exact in a double. For 2250 the id is about 8.84e15, under the limit
    // of about 9.01e15 even after a million meetings.
    EXPECT_LT(first_meeting_id(when) + 1'000'000, std::uint64_t{1} << 53) << year;
  }
  // The added 1 keeps the id above zero even at the epoch.
  EXPECT_EQ(first_meeting_id(system_clock::time_point{}), 1u);

}

TEST_F(DetectorTest, ADetectorCountsItsMeetingsFromItsLaunchsFirstId) {
  set_procs({{1, "zoom.exe"}});
  // first_id is left unset here, so the detector takes its own from the real clock. Readings
  // before and after its construction bracket the value; equality is allowed because all may fall
  // in the same millisecond.
  const std::uint64_t before = first_meeting_id();
  DetectorOptions o;
  o.fast = true;
  o.factory = [s = script]() -> vq::Result<SourcePtr, std::string> { return SourcePtr(std::make_unique<ScriptedSource>(s)); };
  o.now = [this] { return clock.now(); };
  o.sleep = [this](Duration d, const std::atomic<bool>& stop) { clock.sleep(d, stop); };
  MeetingDetector d(std::move(o));
  const std::uint64_t after = first_meeting_id();
  d.set_enabled(true);
  clock.started();
  clock.step(4);
  auto s = d.poll();
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_GE(s.events[0].id, before);
  EXPECT_LE(s.events[0].id, after);
  d.set_enabled(false);
}

// The two variables follow different rules: an empty CVL_MEETING_SNAPSHOT gives no path, while an
// empty CVL_MEETING_FAST still turns the fast profile on.
TEST(DetectorOptionsFromEnvironment, EmptySnapshotCountsAsUnsetAndFastNeedsOnlyPresence) {
  {
    test_support::EnvVar snap("CVL_MEETING_SNAPSHOT", "");
    test_support::EnvVar fast("CVL_MEETING_FAST", "");
    auto o = options_from_environment();
    EXPECT_FALSE(o.snapshot_path.has_value());
    EXPECT_TRUE(o.fast);
  }
  {
    test_support::EnvVar snap("CVL_MEETING_SNAPSHOT", "/tmp/x y.json");
    test_support::EnvVar fast("CVL_MEETING_FAST", nullptr);
    auto o = options_from_environment();
    EXPECT_EQ(o.snapshot_path, fs::path("/tmp/x y.json"));
    EXPECT_FALSE(o.fast);
    // The detector is never enabled, so the path is not read; it serves to show the normal
    // timings, 1 s, 3 s and 20 s, against 250 ms, 1 s and 3 s in the fast profile.
    MeetingDetector d(std::move(o));
    EXPECT_EQ(d.poll_interval(), Duration(1s));
    EXPECT_EQ(d.config().confirm, Duration(3s));
    EXPECT_EQ(d.config().end_grace, Duration(20s));
  }
}
