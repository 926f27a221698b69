// The live session commands through the command table, over the in-memory audio facility with
// a scripted recogniser; the line upsert and the diagnostics record on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "live.h"
#include "platform/files.h"
#include "platform/secret_store.h"
#include "settings/keystore.h"
#include "test_support/loopback_ports.h"
#include "test_support/temp_dir.h"
#include "test_support/processes.h"

using namespace desktop;
using namespace std::chrono_literals;
using ipc::Json;
using platform::audio::FakeFacility;
using platform::audio::FormatInfo;
using transcription::Source;
using transcription::streamer::SegmentKind;
using transcription::streamer::TranscriptSegment;
namespace fs = std::filesystem;

namespace {

std::vector<float> tone(double seconds, std::uint32_t rate, std::uint16_t channels) {
  std::size_t frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float x = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate));
    for (std::size_t c = 0; c < channels; ++c) v[i * channels + c] = x;
  }
  return v;
}

std::vector<float> with_silence(std::vector<float> v, double seconds, std::uint32_t rate, std::uint16_t channels) {
  v.resize(v.size() + static_cast<std::size_t>(seconds * rate) * channels, 0.0f);
  return v;
}

class ScriptedTranscriber : public transcription::Transcriber {
 public:
  vq::Result<std::string, std::string> transcribe(std::span<const float>) override { return std::string("Hello there."); }
};

std::vector<std::string> keys_of(const std::string& object_text) {
  std::vector<std::string> out;
  ipc::OJson o = ipc::OJson::parse(object_text);
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

class LiveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CVL_SETTINGS", (root / "settings.toml").c_str(), 1);
    ::unsetenv("CVL_NO_MIC");
    fake->set_devices({
        {"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
        {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true},
        {"pulse:usb", "USB mic", FormatInfo{48000, 1, "F32"}, audio_capture::DeviceKind::Input, false},
    });
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
    hub = app->hubs().get<LiveHub>();
    auto backend = std::make_shared<audio_capture::FacilityBackend>(fake);
    hub->backend = [backend] { return backend; };
    hub->adjust_config = [](app_core::live::LiveConfig& c) {
      c.transcriber_factory = transcription::make_factory(
          []() -> transcription::MakeResult { return transcription::TranscriberPtr(std::make_unique<ScriptedTranscriber>()); });
      c.startup_skip_ms = 0;
      c.sentence_hold_ms = 0;
      c.interim_interval_ms = 0;
    };
  }
  void TearDown() override {
    app.reset();
    fake->stop_playback("pulse:spk");
    ::unsetenv("CVL_SETTINGS");
  }

  std::pair<bool, std::string> call_text(const std::string& name, const Json& args = Json::object()) {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args.dump(), [&](bool ok, std::string t) { done.set_value({ok, t}); }));
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    auto [ok, t] = call_text(name, args);
    return {ok, Json::parse(t)};
  }
  // live_stop, then the wait until the stopped pipeline has ended (its record is written by then).
  void stop_and_wait() {
    ASSERT_TRUE(call("live_stop").first);
    poll_until([](const Json& s) { return s["running"] == false && s["stopping"] == false; });
  }
  Json poll_until(const std::function<bool(const Json&)>& pred, Json args = Json::object()) {
    Json last;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      last = call("live_poll", args).second;
      if (pred(last)) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "condition not reached: " << last.dump();
    return last;
  }

  test_support::TempDir temp_{"vq-live"};
  const fs::path root = temp_.path();
  std::shared_ptr<FakeFacility> fake = std::make_shared<FakeFacility>();
  std::unique_ptr<App> app;
  std::shared_ptr<LiveHub> hub;
};

bool has_line(const Json& status, const std::string& text) {
  for (const auto& l : status["lines"])
    if (l["text"] == text && l["is_final"] == true) return true;
  return false;
}

TEST_F(LiveCommands, PollWithoutSessionHasTheExactShape) {
  auto [ok, text] = call_text("live_poll");
  ASSERT_TRUE(ok);
  EXPECT_EQ(text,
            R"({"running":false,"lines":[],"system_level":0,"mic_level":0,"seconds":0,"stt_errors":0,"stream_errors":0,)"
            R"("stream_glitches":0,"stt":"","system_device":"","mic_device":"","mic_silent_ms":0,"health":"ok",)"
            R"("health_message":"","recoveries":0,"cursor":0,"system_muted":false,"mic_muted":false,"stopping":false,)"
            R"("switching":false})");
  // The commands that never fail do nothing without a session.
  for (const char* name : {"live_stop", "live_clear"}) EXPECT_EQ(call_text(name), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call_text("live_mute", {{"source", "mic"}, {"muted", true}}), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("live_set_device", {{"source", "mic"}, {"id", nullptr}}).second, "no live session is running");
  EXPECT_EQ(call("test_inject_lines", {{"lines", {{{"text", "hi"}}, {"hello", "system"}}}}).second,
            "not available in this build");
  auto devices = call_text("live_devices");
  EXPECT_EQ(devices.second,
            R"({"outputs":[{"id":"pulse:spk","name":"Speakers","is_default":true}],"inputs":[{"id":"pulse:mic","name":"Headset","is_default":true},{"id":"pulse:usb","name":"USB mic","is_default":false}]})");
}

TEST_F(LiveCommands, SessionRunsSwitchesAndStopsWithItsRecord) {
  fake->play("pulse:spk", with_silence(tone(0.8, 48000, 2), 1.5, 48000, 2), 10, true);
  auto [ok, reply] = call_text("live_start", {{"language", "English"}, {"outputId", nullptr}});
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply, R"J({"stt":"whisper.cpp (local) [whisper-cpp-local]","system_device":"Speakers","mic_device":"Headset"})J");
  EXPECT_TRUE(app->live_session_running());
  EXPECT_EQ(call("live_start", {{"language", "English"}}).second, "a live session is already running");

  Json status = poll_until([](const Json& s) { return has_line(s, "Hello there."); });
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["system_device"], "Speakers");
  auto [pok, ptext] = call_text("live_poll");
  EXPECT_EQ(keys_of(ptext), (std::vector<std::string>{"running", "lines", "system_level", "mic_level", "seconds",
                                                      "stt_errors", "stream_errors", "stream_glitches", "stt",
                                                      "system_device", "mic_device", "mic_silent_ms", "health",
                                                      "health_message", "recoveries", "cursor", "system_muted",
                                                      "mic_muted", "speech", "pending_ms", "untranscribed_ms"}));
  const Json first_line = status["lines"][0];
  EXPECT_EQ(keys_of(ipc::OJson::parse(ptext)["lines"][0].dump()),
            (std::vector<std::string>{"id", "source", "text", "is_final", "start_ms"}));
  EXPECT_EQ(first_line["source"], "system");
  EXPECT_LT(first_line["id"].get<std::uint64_t>(), 1000000u);

  ASSERT_TRUE(call("live_mute", {{"source", "mic"}, {"muted", true}}).first);
  EXPECT_EQ(call("live_poll").second["mic_muted"], true);

  // A switch to a device that does not exist falls back to the previous devices.
  auto bad = call("live_set_device", {{"source", "mic"}, {"id", "pulse:gone"}});
  EXPECT_FALSE(bad.first);
  EXPECT_EQ(bad.second, "startup: no matching Input device");
  EXPECT_EQ(call("live_poll").second["running"], true);
  // A good switch keeps the transcript, raises the generation and carries the mute over.
  auto good = call_text("live_set_device", {{"source", "mic"}, {"id", "pulse:usb"}});
  ASSERT_TRUE(good.first) << good.second;
  EXPECT_EQ(good.second, R"J({"stt":"whisper.cpp (local) [whisper-cpp-local]","system_device":"Speakers","mic_device":"USB mic"})J");
  EXPECT_TRUE(hub->session->pipeline.shared->mic_muted.load());
  status = poll_until([](const Json& s) {
    for (const auto& l : s["lines"])
      if (l["id"].get<std::uint64_t>() >= 2000000u) return true;
    return false;
  });
  EXPECT_EQ(status["lines"][0], first_line);  // the old lines survive the switches

  // Lines after a cursor, and a final poll after the stop.
  const std::uint64_t cursor = status["cursor"];
  app_core::live::record_event(*hub->session->pipeline.shared, "test", "marker", "before stop");
  ASSERT_TRUE(call("live_stop").first);
  EXPECT_FALSE(app->live_session_running());
  poll_until([](const Json& s) { return s["stopping"] == false; });
  Json after_stop = call("live_poll", {{"after", 0}}).second;
  EXPECT_EQ(after_stop["running"], false);
  EXPECT_GE(after_stop["lines"].size(), status["lines"].size());
  EXPECT_GE(after_stop["cursor"].get<std::uint64_t>(), cursor);
  EXPECT_EQ(call("live_poll").second["lines"], Json::array());  // the plain poll is the empty status

  // Each replaced or stopped pipeline appended its block of events.
  auto text = platform::files::read_file(root / "live-diagnostics.jsonl");
  ASSERT_TRUE(text.ok());
  std::istringstream in(text.value());
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    EXPECT_EQ(keys_of(line), (std::vector<std::string>{"session_end_unix", "t_ms", "component", "event", "detail"}));
  }
  EXPECT_GT(n, 0u);
  EXPECT_NE(text.value().find(R"("event":"marker","detail":"before stop"})"), std::string::npos);
}

TEST_F(LiveCommands, ALineWhoseFinalIsDroppedOrFailsNeverStaysInProgress) {
  struct Case {
    const char* name;
    vq::Result<std::string, std::string> final_decode;
    double speech_s;
    const char* want_text;  // the line's final text; empty: the line is gone from what is shown
    const char* want_mark;  // the mark that follows it (speech not transcribed); empty: none
  };
  const Case cases[] = {
      {"too short: dropped as noise", std::string("Hello there."), 0.15, "", ""},
      {"final without letters", std::string(" ... "), 0.6, "Hello", ""},
      {"failed final decode", vq::Result<std::string, std::string>(vq::fail(std::string("server down"))), 0.6, "Hello",
       "(1 s of speech not transcribed: the speech service could not transcribe it.)"},
  };
  // Opened once the page has been shown the interim line: until then the recogniser holds its
  // next answer, so the line cannot be resolved before a poll has seen it in progress.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    bool interim = false;
    void open() {
      std::lock_guard<std::mutex> lk(m);
      interim = true;
      cv.notify_all();
    }
    void wait() {
      std::unique_lock<std::mutex> lk(m);
      cv.wait_for(lk, 60s, [&] { return interim; });
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen_by_page = std::make_shared<Seen>();
    // The first decode of each utterance is an interim "Hello"; the later ones (interims in the
    // trailing pause, then the final) answer the case's text once the page has seen "Hello".
    struct Stt : transcription::Transcriber {
      vq::Result<std::string, std::string> final_decode;
      std::shared_ptr<Seen> seen;
      int calls = 0;
      Stt(vq::Result<std::string, std::string> f, std::shared_ptr<Seen> s) : final_decode(std::move(f)), seen(std::move(s)) {}
      vq::Result<std::string, std::string> transcribe(std::span<const float>) override {
        if (++calls == 1) return std::string("Hello");
        seen->wait();
        return final_decode;
      }
    };
    hub->adjust_config = [&c, seen_by_page](app_core::live::LiveConfig& cfg) {
      cfg.transcriber_factory = transcription::make_factory([&c, seen_by_page]() -> transcription::MakeResult {
        return transcription::TranscriberPtr(std::make_unique<Stt>(c.final_decode, seen_by_page));
      });
      cfg.startup_skip_ms = 0;
      cfg.sentence_hold_ms = 0;
      cfg.interim_interval_ms = c.speech_s < 0.2 ? 100 : 400;
    };
    // Played once the session records (the start returns when capture runs): a tone played
    // before would be lost in part, or whole, however long the start takes.
    ASSERT_TRUE(call("live_start", {{"language", "English"}}).first);
    fake->play("pulse:spk", with_silence(tone(c.speech_s, 48000, 2), 3.0, 48000, 2), 10, false);
    // Follow the lines through the cursor as the page does, until the line is resolved.
    std::map<std::uint64_t, Json> seen, marks;
    std::uint64_t cursor = 0;
    bool saw_interim = false, resolved = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!resolved && std::chrono::steady_clock::now() < deadline) {
      Json s = call("live_poll", {{"after", cursor}}).second;
      cursor = s["cursor"];
      for (const auto& l : s["lines"]) {
        if (l.value("untranscribed", false)) {
          marks[l["id"].get<std::uint64_t>()] = l;
          continue;
        }
        seen[l["id"].get<std::uint64_t>()] = l;
        if (l["is_final"] == false && l["text"] == "Hello" && !saw_interim) {
          saw_interim = true;
          seen_by_page->open();
        }
        if (l["is_final"] == true) resolved = true;
      }
      if (!resolved) std::this_thread::sleep_for(20ms);
    }
    seen_by_page->open();  // never leave the recogniser waiting
    ASSERT_TRUE(saw_interim);
    ASSERT_TRUE(resolved);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.begin()->second["text"], c.want_text);
    // Speech that could not be transcribed is never silent: a line of its side says so.
    const bool marked = !std::string(c.want_mark).empty();
    if (marked) {
      poll_until([&](const Json& s) {
        for (const auto& l : s["lines"])
          if (l.value("untranscribed", false)) marks[l["id"].get<std::uint64_t>()] = l;
        return !marks.empty();
      }, {{"after", 0}});
    }
    ASSERT_EQ(marks.size(), marked ? 1u : 0u);
    if (marked) {
      EXPECT_EQ(marks.begin()->second["text"], c.want_mark);
    }
    // The plain poll shows the line only when it has a text.
    Json plain = call("live_poll").second;
    EXPECT_EQ(plain["lines"].size(), (std::string(c.want_text).empty() ? 0u : 1u) + (marked ? 1u : 0u));
    stop_and_wait();
    fake->stop_playback("pulse:spk");
  }
}

TEST_F(LiveCommands, SessionWithoutMicrophone) {
  struct Case {
    std::string name;
    Json args;
    bool env;
  };
  const Case cases[] = {
      {"useMic false", {{"language", "en"}, {"useMic", false}}, false},
      {"CVL_NO_MIC empty", {{"language", "en"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) ::setenv("CVL_NO_MIC", "", 1);
    auto [ok, reply] = call("live_start", c.args);
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(reply["mic_device"], "Not used");
    EXPECT_EQ(call("live_set_device", {{"source", "mic"}, {"id", "pulse:usb"}}).second,
              "The microphone is switched off for this session (system audio only).");
    stop_and_wait();
    ::unsetenv("CVL_NO_MIC");
  }
}

// A session that is to record the microphone where there is none to record is refused with
// what is missing and what to do, not the pipeline's "startup: no matching Input device"; the
// same start without the microphone runs wherever there is something to run on.
TEST_F(LiveCommands, AStartWithoutAMicrophoneSaysWhatIsMissingAndWhatToDo) {
  const audio_capture::DeviceInfo speakers{"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"},
                                           audio_capture::DeviceKind::Output, true};
  audio_capture::DeviceInfo stand_in{"pulse:auto_null", "Dummy Output", FormatInfo{48000, 2, "F32"},
                                     audio_capture::DeviceKind::Output, true};
  stand_in.placeholder = true;
  const audio_capture::DeviceInfo usb{"pulse:usb", "USB mic", FormatInfo{48000, 1, "F32"},
                                      audio_capture::DeviceKind::Input, false};
  const audio_capture::DeviceInfo headset{"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"},
                                          audio_capture::DeviceKind::Input, true};
  const std::string none = "No microphone is available. Connect one, or start without the microphone.";
  struct Case {
    std::string name;
    std::vector<audio_capture::DeviceInfo> devices;
    Json input;
    std::string text;
    bool frozen = false;
  };
  const Case cases[] = {
      {"only the speakers, whose only source is their monitor", {speakers}, nullptr, none},
      {"only the sound server's stand-in output", {stand_in}, nullptr, none},
      {"microphones, none of them the default", {speakers, usb}, nullptr,
       "No microphone is set as the default. Choose one in your sound settings, or start without the microphone."},
      {"the microphone chosen before is unplugged", {speakers, headset, usb}, "pulse:gone",
       "The microphone chosen for this session is not connected. Connect it again, or start without the microphone."},
      {"a sound server that does not answer", {speakers, headset}, nullptr,
       "The sound server is not answering: it is not running, is restarting or is stuck. Start the session again once "
       "it is back.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->set_devices(c.devices);
    fake->set_server_frozen(c.frozen);
    auto [ok, text] = call("live_start", {{"language", "en"}, {"inputId", c.input}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, c.text);
    EXPECT_FALSE(app->live_session_running());
    if (c.frozen) continue;
    auto [started, reply] = call("live_start", {{"language", "en"}, {"inputId", c.input}, {"useMic", false}});
    ASSERT_TRUE(started) << reply.dump();
    EXPECT_EQ(reply["mic_device"], "Not used");
    stop_and_wait();
  }
  fake->set_server_frozen(false);
}

// What the supervisor does reaches the page through live_poll and the diagnostics record: the
// default output goes away and the session follows the new one.
TEST_F(LiveCommands, AFollowedOutputShowsInThePollAndTheRecord) {
  auto base = hub->adjust_config;
  hub->adjust_config = [base](app_core::live::LiveConfig& c) {
    base(c);
    c.device_poll_ms = 50;
    c.check_interval_ms = 50;
  };
  auto [ok, reply] = call("live_start", {{"language", "en"}, {"useMic", false}});
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["system_device"], "Speakers");
  EXPECT_EQ(call("live_poll").second["health"], "ok");

  // One change of the list, as the server makes it: were the speakers gone before HDMI came,
  // a poll between the two would rightly see a side left with no output at all.
  fake->set_devices({
      {"pulse:hdmi", "HDMI", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
      {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true},
  });
  fake->remove_device("pulse:spk");
  // The device's name and the notice of the switch are two steps: wait for both.
  Json status = poll_until([](const Json& s) { return s["system_device"] == "HDMI" && s["health_message"] != ""; });
  EXPECT_EQ(status["health"], "recovering");
  EXPECT_EQ(status["health_message"], "Audio output switched to \u201cHDMI\u201d (the previous default device was removed).");
  EXPECT_EQ(status["recoveries"], 1);
  stop_and_wait();

  auto text = platform::files::read_file(root / "live-diagnostics.jsonl");
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text.value().find(R"("component":"system-capture","event":"device-missing")"), std::string::npos);
  EXPECT_NE(text.value().find(
                R"("component":"system-capture","event":"device-switched","detail":"the previous default device was removed"})"),
            std::string::npos)
      << text.value();
}

// A process that ends without quit_app (a signal, the window closed) must not leave the
// session's threads joinable: the application object goes with the session still running.
TEST_F(LiveCommands, EndingTheApplicationDuringASessionStopsItCleanly) {
  auto [ok, reply] = call("live_start", {{"language", "en"}, {"useMic", false}});
  ASSERT_TRUE(ok) << reply.dump();
  ASSERT_TRUE(hub->is_running());
  std::weak_ptr<LiveHub> watch = hub;
  hub.reset();
  app.reset();  // would end the process with std::terminate if a thread stayed joinable
  EXPECT_TRUE(watch.expired());
}

TEST_F(LiveCommands, StartFailsWithThePipelineTextAndTheActiveProfileNamesTheLabel) {
  EXPECT_EQ(call("live_start", {{"language", "en"}, {"outputId", "pulse:none"}}).second, "startup: no matching Output device");
  EXPECT_FALSE(app->live_session_running());
  std::ofstream(root / "settings.toml") << "active_transcription = \"w\"\n\n[[profiles]]\nid = \"w\"\nname = \"Whisper\"\n"
                                          "protocol = \"whisper-cpp\"\nbase_url = \"http://127.0.0.1:9\"\nmodel = \"\"\n"
                                          "uses_api_key = false\n";
  settings::keystore::set_backend_for_tests(platform::make_memory_secret_store());
  auto [ok, reply] = call("live_start", {{"language", "en"}});
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["stt"], "Whisper [w]");
  ASSERT_TRUE(call("live_stop").first);
}

// A recogniser that holds every request until it is released or cancelled (a hung server).
struct HeldRecogniser {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
  bool cancelled = false;
  void release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 60s, [&] { return entered > 0; });
  }
  struct Client : transcription::Transcriber {
    std::shared_ptr<HeldRecogniser> held;
    explicit Client(std::shared_ptr<HeldRecogniser> h) : held(std::move(h)) {}
    vq::Result<std::string, std::string> transcribe(std::span<const float>) override {
      std::unique_lock lk(held->m);
      ++held->entered;
      held->cv.notify_all();
      held->cv.wait(lk, [&] { return held->released || held->cancelled; });
      if (!held->released) return vq::fail(std::string("cancelled"));
      return std::string("Hello there.");
    }
    void cancel() override {
      std::lock_guard lk(held->m);
      held->cancelled = true;
      held->cv.notify_all();
    }
  };
};

// Every recogniser of the pipelines started from now on is held by `held`; `launches` counts the
// starts. The caller puts the hub's earlier adjustment back.
void hold_recognisers(LiveHub& hub, std::shared_ptr<HeldRecogniser> held, std::shared_ptr<std::atomic<int>> launches = nullptr) {
  auto base = hub.adjust_config;
  hub.adjust_config = [base, held, launches](app_core::live::LiveConfig& c) {
    base(c);
    if (launches) launches->fetch_add(1);
    c.transcriber_factory = transcription::make_factory(
        [held]() -> transcription::MakeResult { return transcription::TranscriberPtr(std::make_unique<HeldRecogniser::Client>(held)); });
  };
}

// Ending a session while the recogniser hangs on the last sentence: live_stop answers at once
// (the recogniser still holds the request, uncancelled), the poll tells that the stopped pipeline
// is still ending, and the sentence still becomes a line of the ended session once the recogniser
// answers. At the exit the stop does not wait for the recogniser: its request is cancelled.
TEST_F(LiveCommands, StopAnswersWhileTheRecogniserHangsAndItsLastLineStillComes) {
  for (const bool at_exit : {false, true}) {
    SCOPED_TRACE(at_exit ? "the application exits" : "live_stop");
    auto held = std::make_shared<HeldRecogniser>();
    auto base = hub->adjust_config;
    hold_recognisers(*hub, held);
    fake->play("pulse:spk", with_silence(tone(0.8, 48000, 2), 1.5, 48000, 2), 10, true);
    auto [ok, reply] = call_text("live_start", {{"language", "en"}, {"useMic", false}});
    ASSERT_TRUE(ok) << reply;
    ASSERT_TRUE(held->wait_entered()) << "the recogniser never got the sentence";

    ASSERT_TRUE(call("live_stop").first);
    {
      std::lock_guard lk(held->m);
      EXPECT_FALSE(held->cancelled) << "live_stop waited for the hung recogniser";
    }
    Json status = call("live_poll", {{"after", 0}}).second;
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["stopping"], true);
    EXPECT_TRUE(hub->is_stopping());

    if (!at_exit) {
      held->release();
      status = poll_until([](const Json& s) { return s["stopping"] == false; }, {{"after", 0}});
      status = call("live_poll", {{"after", 0}}).second;
      EXPECT_TRUE(has_line(status, "Hello there.")) << status.dump();
    } else {
      app->on_exit_event();  // the exit steps: the stop under way is finished, not waited out
      std::lock_guard lk(held->m);
      EXPECT_TRUE(held->cancelled);
      EXPECT_FALSE(held->released);
    }
    EXPECT_FALSE(hub->is_stopping());
    fake->stop_playback("pulse:spk");
    hub->adjust_config = base;
  }
}

// A device switch while the recogniser still holds the sentence in progress (the old pipeline
// gives it its time to finish). Meanwhile live_poll says the session is switching, not over, and
// hands on the lines that still come. Ended by live_stop (End) during the switch: the sentence
// still becomes a line of the session and no new device is opened. Ended by the exit: the switch
// is cut short (the request cancelled, nothing opened) and the exit steps end with it, rather than
// the process waiting for the switch after its exit.
TEST_F(LiveCommands, EndDuringADeviceSwitchKeepsTheSentenceAndTheExitDoesNotWaitForTheSwitch) {
  for (const bool at_exit : {false, true}) {
    SCOPED_TRACE(at_exit ? "the application exits" : "live_stop");
    auto held = std::make_shared<HeldRecogniser>();
    auto base = hub->adjust_config;
    auto launches = std::make_shared<std::atomic<int>>(0);
    hold_recognisers(*hub, held, launches);
    fake->play("pulse:spk", with_silence(tone(0.8, 48000, 2), 1.5, 48000, 2), 10, true);
    auto [ok, reply] = call_text("live_start", {{"language", "en"}, {"useMic", false}});
    ASSERT_TRUE(ok) << reply;
    ASSERT_TRUE(held->wait_entered()) << "the recogniser never got the sentence";

    std::promise<std::pair<bool, std::string>> switched;
    ASSERT_TRUE(app->commands().invoke("live_set_device", Json{{"source", "system"}, {"id", nullptr}}.dump(),
                                       [&](bool k, std::string t) { switched.set_value({k, t}); }));
    Json during = poll_until([](const Json& s) { return s.value("switching", false); }, {{"after", 0}});
    EXPECT_EQ(during["running"], false);

    if (!at_exit) {
      ASSERT_TRUE(call("live_stop").first);  // End, while the switch still waits on the sentence
      held->release();
      poll_until([](const Json& s) { return has_line(s, "Hello there."); }, {{"after", 0}});
      auto done = switched.get_future();
      ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(done.get(), (std::pair<bool, std::string>{false, "\"the live session was stopped during the device switch\""}));
      Json after = poll_until([](const Json& s) { return !s.value("switching", true) && s["stopping"] == false; }, {{"after", 0}});
      EXPECT_TRUE(has_line(after, "Hello there.")) << after.dump();
      EXPECT_EQ(after["running"], false);
    } else {
      app->on_exit_event();  // the exit steps: the switch under way is ended, not waited out
      // Its reply may follow the exit steps by a moment; it comes while the sentence is still held,
      // so the switch was ended, not waited out.
      auto done = switched.get_future();
      EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "the switch was never ended";
      std::lock_guard lk(held->m);
      EXPECT_TRUE(held->cancelled);
      EXPECT_FALSE(held->released);
    }
    EXPECT_EQ(launches->load(), 1) << "no device was opened for a session that was over";
    EXPECT_FALSE(hub->is_running());
    EXPECT_FALSE(hub->is_stopping());
    fake->stop_playback("pulse:spk");
    hub->adjust_config = base;
  }
}

// The host notes the page's live session alive in the store on its own clock, forward only and only
// while the row is live; a save of the page's carrying an older note does not take it back.
TEST_F(LiveCommands, TheHostNotesThePageSessionAliveInTheStore) {
  ::setenv("CVL_DATA_DIR", (root / "data").c_str(), 1);
  fs::create_directories(root / "data");
  std::ofstream(root / "data" / ".cvl-data-test-root");
  const Json meta = {{"id", "s1"}, {"type", "regular"}, {"title", "Call"}, {"description", ""}, {"status", "live"},
                     {"createdAt", 1}, {"language", "English"}, {"model", ""}, {"autoGenerate", false},
                     {"saveTranscript", true}, {"startedAt", 1000}, {"aliveAt", 1000}};
  auto save = [&](const Json& m) {
    Json delta = {{"sessions", Json::array({{{"meta", m}}})}};
    auto [ok, r] = call("store_apply", {{"delta", delta}});
    ASSERT_TRUE(ok) << r.dump();
  };
  auto stored = [&](const std::string& id) {
    for (const auto& x : call("store_list").second)
      if (x["id"] == id) return x;
    return Json();
  };
  save(meta);
  hub->alive_period = 20ms;
  auto notes = std::make_shared<std::atomic<int>>(0);
  auto note = hub->note_alive;
  hub->note_alive = [note, notes](const std::string& id, std::int64_t at) {
    note(id, at);
    ++*notes;
  };
  auto [ok, reply] = call_text("live_start", {{"language", "en"}, {"useMic", false}, {"sessionId", "s1"}});
  ASSERT_TRUE(ok) << reply;
  // A time in milliseconds since 1970 needs 64 bits: read as an int it passed or failed by the date.
  ASSERT_TRUE(test_support::wait_until([&] { return stored("s1").value("aliveAt", std::int64_t{0}) > 1000; }, 60s))
      << "notes: " << notes->load() << "; stored: " << stored("s1").dump();
  const std::int64_t noted = stored("s1")["aliveAt"];
  save(meta);  // the page's save with the start's note
  EXPECT_GE(stored("s1")["aliveAt"].get<std::int64_t>(), noted);
  // Ended by the page: its end stands, nothing is noted any more.
  Json ended = meta;
  ended["status"] = "ended";
  ended["endedAt"] = 5000;
  save(ended);
  const std::int64_t last = stored("s1")["aliveAt"];
  const int before = notes->load();
  ASSERT_TRUE(test_support::wait_until([&] { return notes->load() >= before + 3; }, 60s));
  EXPECT_EQ(stored("s1")["aliveAt"], last);
  EXPECT_EQ(stored("s1")["status"], "ended");
  stop_and_wait();
  ::unsetenv("CVL_DATA_DIR");
}

// A socket listening on 127.0.0.1:port (a speech server that came up there); -1 when the port
// cannot be had.
int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A session started while its speech service cannot be reached (nothing installed, the server
// not running, its files deleted) says so from the first poll on, in place of "Listening…"; once
// the service can be reached the notice goes by itself. With the recogniser a tool or test put
// in the service's place nothing is checked (every other session of these tests).
TEST_F(LiveCommands, ASpeechServiceThatCannotBeReachedIsToldFromTheFirstPollUntilItCanBe) {
  int port = 0;
  const int probe = test_support::listen_loopback(port);
  ASSERT_GE(probe, 0);
  ::close(probe);  // nothing listens there now
  // The active profile's own recogniser: a whisper.cpp server on that port.
  std::ofstream(root / "settings.toml") << "active_transcription = \"w\"\n\n[[profiles]]\nid = \"w\"\nname = \"Whisper\"\n"
                                          "protocol = \"whisper-cpp\"\nbase_url = \"http://127.0.0.1:"
                                       << port << "\"\nmodel = \"\"\nuses_api_key = false\n";
  settings::keystore::set_backend_for_tests(platform::make_memory_secret_store());
  auto base = hub->adjust_config;
  hub->speech_retry = 50ms;
  hub->adjust_config = [](app_core::live::LiveConfig& c) { c.startup_skip_ms = 0; };
  auto [ok, reply] = call("live_start", {{"language", "en"}, {"useMic", false}});
  ASSERT_TRUE(ok) << reply.dump();
  const Json first = call("live_poll").second;
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["health"], "failed");
  EXPECT_EQ(first["health_message"], speech_unanswered_text("Whisper"));
  EXPECT_EQ(first["health_message"],
            "Speech-to-text is not answering (Whisper), so nothing is being transcribed. Check the provider in "
            "Providers; the session keeps running and transcribes as soon as it answers.");

  const int server = listen_on(port);
  ASSERT_GE(server, 0);
  const Json later = poll_until([](const Json& s) { return s["health"] == "ok"; });
  EXPECT_EQ(later["health_message"], "");
  stop_and_wait();
  ::close(server);

  // Started while the service can be reached: no notice at any time.
  const int again = listen_on(port);
  ASSERT_GE(again, 0);
  ASSERT_TRUE(call("live_start", {{"language", "en"}, {"useMic", false}}).first);
  EXPECT_EQ(call("live_poll").second["health"], "ok");
  stop_and_wait();
  ::close(again);
  hub->adjust_config = base;
}

// The reachability check itself, on addresses of every form a profile holds.
TEST(SpeechServiceCheck, TellsWhyAServiceCannotBeReached) {
  int port = 0;
  const int listening = test_support::listen_loopback(port);
  ASSERT_GE(listening, 0);
  int closed_port = 0;
  ::close(test_support::listen_loopback(closed_port));
  const std::string here = "127.0.0.1:" + std::to_string(port), gone = "127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string url;
    std::optional<std::string> why;
  };
  for (const Case& c : std::vector<Case>{
           {"http://" + here, std::nullopt},
           {"http://" + here + "/v1/", std::nullopt},
           {"ws://" + here + "/v2", std::nullopt},
           {"http://localhost:" + std::to_string(port), std::nullopt},
           {"http://" + gone, "nothing answers at " + gone},
           {"https://" + gone + "/v1", "nothing answers at " + gone},
           {"http://no-such-host.invalid:8082", "the name no-such-host.invalid cannot be looked up"},
           {"not an address", "its address cannot be read"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(speech_service_unreachable(c.url, 3s), c.why);
  }
  ::close(listening);
}

TEST(LiveLines, UpsertByKeyWithinTheLastTwentyLines) {
  auto seg = [](std::string text, std::uint64_t id, Source s, SegmentKind k, std::uint64_t start = 0) {
    return TranscriptSegment{std::move(text), id, start, start + 1, s, k};
  };
  LineStore store;
  upsert_transcript_line(store, seg("Hel", 1, Source::System, SegmentKind::Interim, 100), 0);
  upsert_transcript_line(store, seg("Hello.", 1, Source::System, SegmentKind::Final, 900), 0);
  ASSERT_EQ(store.lines.size(), 1u);
  EXPECT_EQ(store.lines[0].text, "Hello.");
  EXPECT_TRUE(store.lines[0].is_final);
  EXPECT_EQ(store.lines[0].start_ms, 100u);
  upsert_transcript_line(store, seg("Hi", 1, Source::Mic, SegmentKind::Final), 0);  // other side: new line
  upsert_transcript_line(store, seg("Again", 1, Source::System, SegmentKind::Final), 1);  // new generation
  upsert_transcript_line(store, seg("   ", 9, Source::System, SegmentKind::Final), 0);  // blank new: dropped
  ASSERT_EQ(store.lines.size(), 3u);
  EXPECT_EQ(store.lines[1].source, "mic");
  EXPECT_EQ(store.lines[2].id, 1000001u);
  upsert_transcript_line(store, seg("", 1, Source::Mic, SegmentKind::Final), 0);  // blank final blanks it
  EXPECT_EQ(store.lines[1].text, "");
  for (std::uint64_t i = 0; i < 20; ++i) upsert_transcript_line(store, seg("x", 100 + i, Source::System, SegmentKind::Final), 0);
  upsert_transcript_line(store, seg("late", 1, Source::System, SegmentKind::Final), 0);  // too far back: appended
  EXPECT_EQ(store.lines.back().text, "late");
  EXPECT_EQ(store.lines.size(), 24u);
  EXPECT_EQ(store.lines[0].text, "Hello.");
  EXPECT_EQ(store.rev, 26u);  // every insert and update got its own change number
}

TEST(LiveDiagnostics, EveryStringIsEscapedAndTheFileStaysWithinItsCap) {
  test_support::TempDir temp("vq-diag");
  const fs::path dir = temp.path();
  ::setenv("CVL_SETTINGS", (dir / "settings.toml").c_str(), 1);
  app_core::live::LivePipeline empty;
  empty.shared = std::make_shared<app_core::live::LiveShared>();
  write_live_diagnostics(empty);
  EXPECT_FALSE(fs::exists(dir / "live-diagnostics.jsonl"));  // nothing recorded, no file

  app_core::live::LivePipeline p;
  p.shared = std::make_shared<app_core::live::LiveShared>();
  app_core::live::record_event(*p.shared, "comp\"onent", "ev\\ent", "line one\nline \"two\"");
  write_live_diagnostics(p, 400);
  write_live_diagnostics(p, 400);
  auto text = platform::files::read_file(dir / "live-diagnostics.jsonl");
  ASSERT_TRUE(text.ok());
  std::istringstream in(text.value());
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    Json j = Json::parse(line);
    EXPECT_EQ(j["component"], "comp\"onent");
    EXPECT_EQ(j["event"], "ev\\ent");
    EXPECT_EQ(j["detail"], "line one\nline \"two\"");
  }
  EXPECT_EQ(n, 2u);
  for (int i = 0; i < 10; ++i) write_live_diagnostics(p, 400);
  text = platform::files::read_file(dir / "live-diagnostics.jsonl");
  EXPECT_LE(text.value().size(), 400u);
  EXPECT_EQ(text.value().back(), '\n');
  EXPECT_EQ(Json::parse(text.value().substr(0, text.value().find('\n')))["event"], "ev\\ent");  // whole lines only
  // The user's alone, also where an earlier version left the file readable to others.
  EXPECT_EQ(fs::status(dir / "live-diagnostics.jsonl").permissions(), fs::perms(0600));
  fs::permissions(dir / "live-diagnostics.jsonl", fs::perms(0644));
  write_live_diagnostics(p, 400);
  EXPECT_EQ(fs::status(dir / "live-diagnostics.jsonl").permissions(), fs::perms(0600));
  ::unsetenv("CVL_SETTINGS");
}

}  // namespace

// An End while the recogniser still holds the last sentence (a hung service): the stop waits for
// it and the poll says how much audio is still to transcribe; live_stop {"skip": true} (the live
// bar's skip) ends the wait at once: the request is cancelled and the sentence becomes a mark of
// its side, final, that says it was not transcribed and why. Never silence.
TEST_F(LiveCommands, AnEndThatSkipsTheWaitForTheLastLinesMarksWhatWasNotTranscribed) {
  auto held = std::make_shared<HeldRecogniser>();
  auto base = hub->adjust_config;
  hold_recognisers(*hub, held);
  fake->play("pulse:spk", with_silence(tone(0.8, 48000, 2), 1.5, 48000, 2), 10, false);
  auto [ok, reply] = call_text("live_start", {{"language", "en"}, {"useMic", false}});
  ASSERT_TRUE(ok) << reply;
  ASSERT_TRUE(held->wait_entered()) << "the recogniser never got the sentence";

  ASSERT_TRUE(call("live_stop").first);
  Json status = call("live_poll", {{"after", 0}}).second;
  EXPECT_EQ(status["stopping"], true);
  ASSERT_TRUE(status.contains("pending_ms")) << status.dump();
  EXPECT_GT(status["pending_ms"]["system"].get<std::uint64_t>(), 0u) << status.dump();
  {
    std::lock_guard lk(held->m);
    EXPECT_FALSE(held->cancelled) << "the End did not wait for the last sentence";
  }
  ASSERT_TRUE(call("live_stop", {{"skip", true}}).first);
  status = poll_until([](const Json& s) { return s["stopping"] == false; }, {{"after", 0}});
  status = call("live_poll", {{"after", 0}}).second;
  {
    std::lock_guard lk(held->m);
    EXPECT_TRUE(held->cancelled);
    EXPECT_FALSE(held->released);
  }
  std::vector<Json> marks;
  for (const auto& l : status["lines"])
    if (l.value("untranscribed", false)) marks.push_back(l);
  ASSERT_EQ(marks.size(), 1u) << status.dump();
  EXPECT_EQ(marks[0]["source"], "system");
  EXPECT_EQ(marks[0]["is_final"], true);
  EXPECT_EQ(marks[0]["text"], "(1 s of speech not transcribed: the session ended before it was transcribed.)");
  EXPECT_FALSE(has_line(status, "Hello there."));
  hub->adjust_config = base;
}

// Velquin closing while the recogniser still holds what was said: the quit waits its limit for the
// lines, then what is left is written into the saved session as a mark of its side, with the
// session's end: nothing said is lost without a word.
TEST_F(LiveCommands, AQuitWhileTheRecogniserHoldsSpeechKeepsItsMarkInTheSavedSession) {
  ::setenv("CVL_DATA_DIR", (root / "data").c_str(), 1);
  fs::create_directories(root / "data");
  std::ofstream(root / "data" / ".cvl-data-test-root");
  const Json meta = {{"id", "s1"}, {"type", "regular"}, {"title", "Call"}, {"description", ""}, {"status", "live"},
                     {"createdAt", 1}, {"language", "English"}, {"model", ""}, {"autoGenerate", false},
                     {"saveTranscript", true}, {"startedAt", 1000}};
  ASSERT_TRUE(call("store_apply", {{"delta", {{"sessions", Json::array({{{"meta", meta}}})}}}}).first);
  auto held = std::make_shared<HeldRecogniser>();
  auto base = hub->adjust_config;
  hold_recognisers(*hub, held);
  fake->play("pulse:spk", with_silence(tone(0.8, 48000, 2), 1.5, 48000, 2), 10, false);
  auto [ok, reply] = call_text("live_start", {{"language", "en"}, {"useMic", false}, {"sessionId", "s1"}});
  ASSERT_TRUE(ok) << reply;
  ASSERT_TRUE(held->wait_entered()) << "the recogniser never got the sentence";
  app->request_quit(App::QuitFrom::Outside);  // no page to ask: Velquin keeps the session itself
  Json s;
  const Json list = call("store_list").second;
  for (const auto& x : list)
    if (x["id"] == "s1") s = x;
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s["status"], "ended");
  std::vector<std::string> texts;
  for (const auto& e : s.value("timeline", Json::array())) texts.push_back(e.value("text", std::string()));
  EXPECT_EQ(texts, std::vector<std::string>{"(1 s of speech not transcribed: Velquin closed before it was transcribed.)"})
      << s.dump();
  {
    std::lock_guard lk(held->m);
    EXPECT_TRUE(held->cancelled);
  }
  hub->adjust_config = base;
  ::unsetenv("CVL_DATA_DIR");
}

// A speech service that cannot be reached: the live screen says so within seconds (health
// "failed", the speech state), and whoever can restart it is told with its address and the
// session's name for it.
TEST_F(LiveCommands, ADeadSpeechServiceIsToldOnTheLiveScreenAndToTheServersSupervisor) {
  struct Refused : transcription::Transcriber {
    vq::Result<std::string, std::string> transcribe(std::span<const float>) override {
      return vq::fail(std::string("http://127.0.0.1:8082/inference: Couldn't connect to server"));
    }
    transcription::Failure last_failure() const override { return transcription::Failure::Unreachable; }
  };
  std::mutex m;
  std::vector<SpeechServiceTrouble> told;
  hub->speech_service_trouble = [&](const SpeechServiceTrouble& t) {
    std::lock_guard lk(m);
    told.push_back(t);
  };
  auto base = hub->adjust_config;
  hub->adjust_config = [base](app_core::live::LiveConfig& c) {
    base(c);
    c.transcriber_factory = transcription::make_factory(
        []() -> transcription::MakeResult { return transcription::TranscriberPtr(std::make_unique<Refused>()); });
  };
  fake->play("pulse:spk", with_silence(tone(0.8, 48000, 2), 1.5, 48000, 2), 10, true);
  auto [ok, reply] = call_text("live_start", {{"language", "en"}, {"useMic", false}});
  ASSERT_TRUE(ok) << reply;
  const Json status = poll_until([](const Json& s) { return s["health"] == "failed" && s["speech"] == "unreachable"; });
  EXPECT_EQ(status["health_message"].get<std::string>().rfind("Speech-to-text is not answering (", 0), 0u) << status.dump();
  ASSERT_TRUE(test_support::wait_until([&] {
    std::lock_guard lk(m);
    return !told.empty();
  }, 30s));
  {
    std::lock_guard lk(m);
    EXPECT_EQ(told[0].kind, app_core::live::ServiceTrouble::Unreachable);
    EXPECT_EQ(told[0].side, transcription::Source::System);
    EXPECT_EQ(told[0].base_url, "http://127.0.0.1:8082");
    EXPECT_EQ(told[0].stt, status["stt"].get<std::string>());
  }
  EXPECT_TRUE(status["pending_ms"].contains("system")) << status.dump();
  call("live_stop", {{"skip", true}});
  poll_until([](const Json& s) { return s["stopping"] == false; }, {{"after", 0}});
  hub->adjust_config = base;
}
