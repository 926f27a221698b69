// The meeting_* commands through the command table, with a snapshot file in place of the
// sound server and the fast timings (CVL_MEETING_SNAPSHOT, CVL_MEETING_FAST).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "meeting.h"
#include "settings/settings.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using namespace std::chrono_literals;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

// Drives the meeting commands from outside, by name and JSON arguments, against an App built on
// fake window and app ports. A test switches detection on, rewrites the snapshot that stands in
// for running processes, and polls until the detector's own thread has noticed. The settings file
// and the snapshot share one temporary directory, and SetUp points the environment at them before
// it builds the App. A poll takes the waiting events with it, so the fixture collects them in
// `events` for later checks. The last test swaps in a detector whose source blocks, to hold a
// cycle open while detection is switched off.
class MeetingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_env.emplace("CVL_SETTINGS", (root / "settings.toml").c_str());
    snapshot_env.emplace("CVL_MEETING_SNAPSHOT", (root / "snapshot.json").c_str());
    fast_env.emplace("CVL_MEETING_FAST", "");
    // There has to be a snapshot before detection starts, because a missing file is reported as an
    // error, as the missing-file test shows.
    write_snapshot("[]");
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }
  void TearDown() override {
    // The App goes first, while the environment variables and the directory it was built on are
    // still there.
    app.reset();
  }

  // Writes beside the snapshot and renames over it, so a detector reading at that moment finds the
  // old text or the new one, not half of it. The temporary stream closes at the end of its
  // statement, which flushes the text before the rename.
  void write_snapshot(const std::string& text) {
    const fs::path tmp = root / "snapshot.json.tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, root / "snapshot.json");
  }
  // Reads the raw bytes rather than the parsed settings, so a test can look for text that parsing
  // drops, such as a comment. A file that does not exist gives an empty string.
  std::string settings_text() {
    std::ifstream in(root / "settings.toml", std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
  }

  // Turns the callback style of invoke into a plain return value: the promise is filled by
  // whichever thread answers, and the future is waited on here. The callback holds `done` by
  // reference, so this frame has to outlive the reply.
  std::pair<bool, std::string> call(const std::string& name, const Json& args = Json::object()) {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args.dump(), [&](bool ok, std::string t) { done.set_value({ok, t}); })) << name;
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
  // For calls that should succeed. The check does not stop the test, so a failure's text is parsed
  // as well and its message shows up in the report.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto [good, text] = call(name, args);
    EXPECT_TRUE(good) << name << ": " << text;
    return Json::parse(text);
  }
  // Polls until an event of `kind` arrived (all events seen are kept in `events`).
  Json poll_until_event(const std::string& kind) {
    Json last;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      last = ok("meeting_poll");
      for (const auto& e : last["events"]) events.push_back(e);
      // The search covers the kept events too, not just this poll's. An "ended" left over from an
      // earlier meeting would satisfy a wait for the next one, so a test clears `events` between
      // two meetings.
      for (const auto& e : events) if (e["kind"] == kind) return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no " << kind << " event; last status " << last.dump();
    return last;
  }

  // Order matters here: `root` is initialised from `temp_`, so `temp_` has to be declared before
  // it. Destruction runs the other way and reaches the directory last.
  test_support::TempDir temp_{"vq-meeting"};
  const fs::path root = temp_.path();
  std::optional<test_support::EnvVar> settings_env, snapshot_env, fast_env;
  std::unique_ptr<App> app;
  std::vector<Json> events;
};

}  // namespace

TEST_F(MeetingCommands, PollOfADisabledDetectorHasEveryKeyInOrder) {
  auto [good, text] = call("meeting_poll");
  ASSERT_TRUE(good);
  // The raw reply is compared, not a parsed one, because parsing into Json could hide a change in
  // the order of the keys.
  EXPECT_EQ(text, R"({"enabled":false,"supported":true,"monitoring":false,"error":null,)"
                  R"("state":{"phase":"idle","in_meeting":false,"app":null,"dismissed":false},"events":[]})");
  EXPECT_EQ(app->hubs().order().at(app->hubs().order().size() - 2), "MeetingHub");
}

TEST_F(MeetingCommands, SwitchingStoresTheChoiceOnlyWhenItChanges) {
  // Building the App has not created a settings file, so the one loaded below comes from the
  // switch.
  ASSERT_FALSE(fs::exists(root / "settings.toml"));
  Json on = ok("meeting_set_enabled", {{"on", true}});
  EXPECT_TRUE(on["enabled"]);
  EXPECT_TRUE(on["monitoring"]);
  auto saved = settings::load_settings(root / "settings.toml");
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved.value().meeting_detect);

  // The same value again: nothing is written (a marker at the end survives).
  { std::ofstream(root / "settings.toml", std::ios::app) << "# marker\n"; }
  // A rewrite would produce the file from the settings and lose the appended comment, so a
  // surviving marker means the file was not written.
  ok("meeting_set_enabled", {{"on", true}});
  EXPECT_NE(settings_text().find("# marker"), std::string::npos);

  // A real change does rewrite the file, and the marker disappears with the old text.
  Json off = ok("meeting_set_enabled", {{"on", false}});
  EXPECT_FALSE(off["enabled"]);
  EXPECT_FALSE(off["monitoring"]);
  EXPECT_EQ(settings_text().find("# marker"), std::string::npos);
  EXPECT_FALSE(settings::load_settings(root / "settings.toml").value().meeting_detect);
}

TEST_F(MeetingCommands, ASettingsFileThatCannotBeReadLeavesDetectionAsItWas) {
  // The array is left open, so the text is not valid TOML and loading fails.
  std::ofstream(root / "settings.toml") << "meeting_detect = [";
  auto [good, text] = call("meeting_set_enabled", {{"on", true}});
  EXPECT_FALSE(good);
  // The error is itself a JSON string. Searching backwards from position 0 can match just at the
  // start, which makes this a prefix test.
  EXPECT_EQ(Json::parse(text).get<std::string>().rfind("could not parse settings: ", 0), 0u) << text;
  EXPECT_FALSE(ok("meeting_poll")["enabled"]);
  // And the setup step stays silent.
  start_meeting_detection_if_enabled(*app->hubs().get<MeetingHub>());
  EXPECT_FALSE(ok("meeting_poll")["monitoring"]);
}

TEST_F(MeetingCommands, TheSetupStepFollowsTheSavedSetting) {
  start_meeting_detection_if_enabled(*app->hubs().get<MeetingHub>());
  EXPECT_FALSE(ok("meeting_poll")["enabled"]);  // defaults: off
  settings::Settings s = settings::default_settings();
  s.meeting_detect = true;
  // Saved straight to the file and not through a command, so the running hub can learn of it only
  // from the setup step called next.
  ASSERT_TRUE(settings::save_settings(s, root / "settings.toml").ok());
  start_meeting_detection_if_enabled(*app->hubs().get<MeetingHub>());
  Json status = ok("meeting_poll");
  EXPECT_TRUE(status["enabled"]);
  EXPECT_TRUE(status["monitoring"]);
}

TEST_F(MeetingCommands, ArgumentsAreChecked) {
  auto [good, text] = call("meeting_set_enabled", Json::object());
  EXPECT_FALSE(good);
  EXPECT_NE(text.find("meeting_set_enabled"), std::string::npos) << text;
  EXPECT_NE(text.find("on"), std::string::npos) << text;
  // A string where a boolean belongs is refused, and the message names the argument.
  auto [good2, text2] = call("meeting_session_active", {{"active", "yes"}});
  EXPECT_FALSE(good2);
  EXPECT_NE(text2.find("active"), std::string::npos) << text2;
}

// A whole meeting through the commands: started, dismissed, ended; then one during a live
// session that the user keeps.
TEST_F(MeetingCommands, AMeetingFromTheSnapshotFileThroughTheCommands) {
  ok("meeting_set_enabled", {{"on", true}});
  // This form is an object with [pid, path] pairs and a list of titles. The second meeting below
  // uses the other accepted form, a plain list of objects.
  write_snapshot(R"({"processes":[[4321,"/opt/zoom/zoom"]],"titles":[]})");
  Json status = poll_until_event("started");
  ASSERT_EQ(events.size(), 1u);
  // This launch's ids start past every earlier launch's (a time-based start), and count up.
  const std::uint64_t first = events[0]["id"].get<std::uint64_t>();
  EXPECT_GT(first, 1'700'000'000'000'000u);
  EXPECT_EQ(events[0].dump(),
            R"({"app":{"exe":"/opt/zoom/zoom","is_browser":false,"name":"Zoom","slug":"zoom","web_service":null},"id":)" +
                std::to_string(first) + R"(,"kind":"started"})");
  EXPECT_EQ(status["state"]["phase"], "meeting");
  EXPECT_EQ(ok("meeting_poll")["events"].size(), 0u);  // handed over once

  EXPECT_EQ(call("meeting_dismiss").second, "null");
  EXPECT_TRUE(ok("meeting_poll")["state"]["dismissed"]);
  write_snapshot("[]");
  poll_until_event("ended");
  // The end carries the id of its start, which is how the two can be paired.
  EXPECT_EQ(events.back()["id"], first);
  EXPECT_EQ(events.back()["session_active"], false);

  // A live session: the start is silent, the end offers to stop it, unless kept.
  events.clear();
  EXPECT_EQ(call("meeting_session_active", {{"active", true}}).second, "null");
  write_snapshot(R"([{"pid":7,"exe":"chrome.exe"}])");
  // The start sends no event in a live session, so poll_until_event would run into its deadline.
  // The loop watches the phase instead, and still collects events to show that there were none.
  Json m;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    m = ok("meeting_poll");
    for (const auto& e : m["events"]) events.push_back(e);
    if (m["state"]["phase"] == "meeting") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(m["state"]["phase"], "meeting");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(call("meeting_keep_session").second, "null");
  write_snapshot("[]");
  poll_until_event("ended");
  // The silent start used up an id as well: if the first meeting had id N, this one has N + 1.
  EXPECT_EQ(events.back()["id"], first + 1);
  // The session was reported active above, yet the event says false, because the user chose to
  // keep it.
  EXPECT_EQ(events.back()["session_active"], false);
  EXPECT_EQ(events.back()["app"]["slug"], "chrome");

  // Switching off hands back a clean status.
  Json off = ok("meeting_set_enabled", {{"on", false}});
  EXPECT_EQ(off.dump(), Json::parse(R"({"enabled":false,"supported":true,"monitoring":false,"error":null,)"
                                    R"("state":{"phase":"idle","in_meeting":false,"app":null,"dismissed":false},"events":[]})")
                            .dump());
}

TEST_F(MeetingCommands, AMissingSnapshotFileShowsAsTheError) {
  fs::remove(root / "snapshot.json");
  ok("meeting_set_enabled", {{"on", true}});
  // Switching on succeeds even without the file. The error comes from a later cycle of the
  // detector, so it has to be polled for.
  Json status;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    status = ok("meeting_poll");
    if (!status["error"].is_null()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status["error"], "The meeting snapshot file " + (root / "snapshot.json").string() + " does not exist.");
  EXPECT_EQ(status["state"]["phase"], "idle");
}

// A sound server that is stuck (its listing takes as long as its time limit, then fails): switching
// detection off answers at once with detection off and no error, whatever the detector's last
// cycle is waiting on; it ends with that cycle, off the caller's thread.
TEST_F(MeetingCommands, SwitchingOffNeverWaitsOnAStuckSoundServerNorAnswersItsError) {
  // Shared by the test and the detector's thread, with both flags guarded by `m`: the source sets
  // `entered`, the test sets `released`.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  auto gate = std::make_shared<Gate>();
  struct Stuck : meeting_detect::ActivitySource {
    std::shared_ptr<Gate> g;
    explicit Stuck(std::shared_ptr<Gate> gate) : g(std::move(gate)) {}
    vq::Result<std::vector<meeting_detect::Proc>, std::string> processes() override {
      std::unique_lock lk(g->m);
      g->entered = true;
      g->cv.notify_all();
      // Waiting gives up the mutex, so the test can take it to read `entered`. Once `released` is
      // set, later listings pass straight through to the failure.
      g->cv.wait(lk, [&] { return g->released; });
      return vq::fail(std::string("Could not list capture devices: PipeWire did not answer in time"));
    }
    std::vector<std::string> window_titles() override { return {}; }
  };
  meeting_detect::DetectorOptions options;
  options.fast = true;
  options.factory = [gate]() -> vq::Result<meeting_detect::SourcePtr, std::string> {
    return meeting_detect::SourcePtr(std::make_unique<Stuck>(gate));
  };
  auto hub = app->hubs().get<MeetingHub>();
  // Replaced before detection is first switched on, so the blocking source is the one the hub
  // starts.
  hub->detector = std::make_shared<meeting_detect::MeetingDetector>(options);
  ok("meeting_set_enabled", {{"on", true}});
  {
    std::unique_lock lk(gate->m);
    // Without this wait the switch could come before the first listing, and nothing would be stuck
    // yet.
    ASSERT_TRUE(gate->cv.wait_for(lk, 20s, [&] { return gate->entered; }));
  }
  // The detector's cycle is stuck on the server: the switch answers anyway.
  const Json off = ok("meeting_set_enabled", {{"on", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["monitoring"], false);
  EXPECT_TRUE(off["error"].is_null()) << off.dump();
  EXPECT_EQ(off["state"]["phase"], "idle");
  EXPECT_EQ(settings_text().find("meeting_detect = true"), std::string::npos) << settings_text();
  {
    std::lock_guard lk(gate->m);
    gate->released = true;
  }
  gate->cv.notify_all();
  // Once the cycle ends, detection is off for good; the poll holds no error of the switch.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  Json status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = ok("meeting_poll");
    if (status["monitoring"] == false) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["monitoring"], false);
}
