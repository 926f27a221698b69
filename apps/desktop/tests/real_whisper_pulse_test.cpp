// A live session on the PulseAudio server of tools/dev/with-services.sh whose speech server is
// whisper.cpp's own whisper-server, started by Velquin from the runtimes folder for the active
// speech profile and loaded with the model that answers one fixed sentence whatever the audio:
// espeak-ng speech fed into the virtual microphone comes back as the user's line. Skipped unless
// VQ_WHISPER_SERVER and VQ_WHISPER_MODEL are set (tools/test.sh sets them), or without PulseAudio.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/fake_ports.h"
#include "live.h"
#include "platform/secret_store.h"
#include "real_whisper_app.h"
#include "servers.h"
#include "settings/keystore.h"
#include "settings/settings.h"
#include "test_support/loopback_ports.h"
#include "test_support/players.h"
#include "test_support/processes.h"
#include "test_support/real_whisper.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using namespace std::chrono_literals;
using ipc::Json;
namespace fs = std::filesystem;
using test_support::EnvVar;
using test_support::kWhisperSentence;
using test_support::play;
using test_support::play_async;
using test_support::wait_until;

namespace {

class RealWhisperLive : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto found = test_support::real_whisper_files();
    if (!found) GTEST_SKIP() << test_support::kRealWhisperSkip;
    if (std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no PulseAudio server: run under tools/dev/with-services.sh";
    }
    files = *found;
    temp_.emplace("vq-real-whisper-live");
    root = temp_->path();
    // The program and the model where a user puts them.
    const fs::path runtimes = root / "runtimes";
    fs::create_directories(runtimes / "whisper/bin");
    fs::create_directories(runtimes / "whisper/models");
    program = runtimes / "whisper/bin/whisper-server";
    fs::copy_file(files.program, program);
    fs::copy_file(files.model, runtimes / "whisper/models" / test_support::installed_model_name(files));
    env_ = real_whisper_app::private_env(root, runtimes);

    settings::Settings s;
    settings::ProviderProfile p;
    p.id = "whisper-local";
    p.name = "whisper.cpp";
    p.protocol = settings::Protocol::WhisperCppServer;
    p.base_url = "http://127.0.0.1:" + std::to_string(test_support::free_port());
    p.model = test_support::installed_model_name(files);
    p.language = "en";
    s.profiles.push_back(p);
    s.active_transcription = p.id;
    s.auto_start_local = true;
    ASSERT_TRUE(settings::save_settings(s, root / "settings.toml").ok());
    settings::keystore::set_backend_for_tests(platform::make_memory_secret_store());

    // An idle null sink's monitor delivers nothing, while real devices always do: keep both
    // sinks busy with faint noise for the whole test.
    const std::string quiet = (root / "quiet.wav").string();
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 " + quiet + " synth 240 whitenoise vol 0.002").c_str()), 0);
    for (const char* sink : {"virt_speaker", "mic_feed"}) players_.push_back(play_async(sink, quiet, test_support::Buffer::Short));

    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }
  void TearDown() override {
    app.reset();
    settings::keystore::set_backend_for_tests(nullptr);
    for (pid_t pid : players_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!program.empty()) {
      for (pid_t pid : test_support::processes_running(program)) ::kill(pid, SIGKILL);
    }
  }

  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    return real_whisper_app::call(*app, name, args, 60s);
  }

  // espeak-ng speaking `text`, led by a second and a half of silence.
  std::string speech(const std::string& text) {
    const std::string raw = (root / "speech-raw.wav").string(), out = (root / "speech.wav").string();
    EXPECT_EQ(std::system(("espeak-ng -w " + raw + " \"" + text + "\"").c_str()), 0);
    EXPECT_EQ(std::system(("sox " + raw + " " + out + " pad 1.5 0").c_str()), 0);
    return out;
  }

  test_support::RealWhisperFiles files;
  std::optional<test_support::TempDir> temp_;  // made once the test is not skipped
  fs::path root, program;
  std::vector<std::unique_ptr<EnvVar>> env_;
  std::vector<pid_t> players_;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(RealWhisperLive, SpeechIntoTheMicrophoneGivesTheUsersLineThroughTheServer) {
  const std::string mine = speech("lets start the meeting");

  // The active speech profile's server, started by Velquin as at start-up.
  start_local_servers_at_setup(*app);
  Json whisper;
  ASSERT_TRUE(wait_until([&] { return (whisper = call("servers_status").second["whisper"])["state"] != "starting"; },
                         120s));
  ASSERT_EQ(whisper["state"], "ready") << whisper.dump();

  auto [ok, reply] =
      call("live_start", {{"language", "English"}, {"outputId", "pulse:virt_speaker"}, {"inputId", "pulse:virt_mic"}});
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["stt"], "whisper.cpp [whisper-local]");

  // The user's final lines so far.
  auto my_lines = [&] {
    std::vector<std::string> texts;
    const Json poll = call("live_poll").second;
    for (const auto& l : poll["lines"]) {
      if (l["source"] == "mic" && l["is_final"] == true) texts.push_back(l["text"].get<std::string>());
    }
    return texts;
  };
  // The microphone's first moments are skipped, so the user may have to say it again, as
  // people do: up to five tries, each given time to come back.
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 5 && lines.empty(); ++attempt) {
    ASSERT_TRUE(play("mic_feed", mine));
    wait_until([&] { return !(lines = my_lines()).empty(); }, 15s);
  }
  const Json poll = call("live_poll").second;
  ASSERT_FALSE(lines.empty()) << poll.dump();
  for (const auto& text : lines) EXPECT_EQ(text, kWhisperSentence);
  EXPECT_EQ(poll["stt_errors"], 0) << poll.dump();

  ASSERT_TRUE(call("live_stop").first);
  EXPECT_TRUE(call("quit_app").first);
  EXPECT_TRUE(wait_until([&] { return test_support::processes_running(program).empty(); }, 20s))
      << "quit_app left whisper-server running";
}

// Velquin's own whisper-server killed in the middle of a live session, while the other side says a
// sentence (in the middle of it, at its end, and just after, when it is being sent): Velquin starts
// it again within seconds, whatever "Start local models automatically" says, and every sentence
// said before, during and after the kill becomes the other side's line. The lines of the sentences
// sent while the server was down rest on the live pipeline keeping the audio no recogniser took
// until the service answers again.
TEST_F(RealWhisperLive, VelquinsOwnServerKilledDuringASessionIsStartedAgainAndEverySentenceBecomesALine) {
  const std::string theirs = speech("what is the budget for next quarter");
  start_local_servers_at_setup(*app);
  Json whisper;
  ASSERT_TRUE(wait_until([&] { return (whisper = call("servers_status").second["whisper"])["state"] != "starting"; },
                         120s));
  ASSERT_EQ(whisper["state"], "ready") << whisper.dump();
  // Automatic starts off from here on: the server is started again because it was in use.
  {
    auto loaded = settings::load_settings(root / "settings.toml");
    ASSERT_TRUE(loaded.ok());
    auto s = loaded.value();
    s.auto_start_local = false;
    ASSERT_TRUE(settings::save_settings(s, root / "settings.toml").ok());
  }

  auto [ok, reply] = call("live_start", {{"language", "English"}, {"outputId", "pulse:virt_speaker"}, {"useMic", false}});
  ASSERT_TRUE(ok) << reply.dump();
  // The other side's final lines so far.
  auto their_lines = [&] {
    std::size_t n = 0;
    const Json poll = call("live_poll").second;
    for (const auto& l : poll["lines"]) {
      if (l["source"] == "system" && l["is_final"] == true) {
        EXPECT_EQ(l["text"], kWhisperSentence);
        ++n;
      }
    }
    return n;
  };
  // The first sentence comes through before anything goes wrong (the capture's first moments may
  // be skipped: it is said again until it does).
  std::size_t said = 0;
  for (int attempt = 0; attempt < 5 && their_lines() == 0; ++attempt) {
    ASSERT_TRUE(play("virt_speaker", theirs));
    wait_until([&] { return their_lines() > 0; }, 20s);
  }
  ASSERT_EQ(their_lines(), 1u);
  said = 1;

  // The sentence plays 1.5 s of silence, then about 1.9 s of speech and a short pause: killed in
  // the middle of the speech, at its end, and as the sentence is sent.
  // Last, stopped (SIGSTOP) in the middle of the speech: it takes the sentence and answers nothing
  // until Velquin finds it hung and starts another.
  const std::pair<int, std::chrono::milliseconds> faults[] = {
      {SIGKILL, 2500ms}, {SIGKILL, 3300ms}, {SIGKILL, 3900ms}, {SIGSTOP, 2500ms}};
  for (const auto& [signal, at] : faults) {
    SCOPED_TRACE(std::string(strsignal(signal)) + " " + std::to_string(at.count()) + " ms into the sentence");
    const auto running = test_support::processes_running(program);
    ASSERT_EQ(running.size(), 1u);
    const pid_t old = running[0];
    const pid_t player = play_async("virt_speaker", theirs);
    ++said;
    std::this_thread::sleep_for(at);
    ASSERT_EQ(::kill(old, signal), 0);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(test_support::wait_player(player));
    ASSERT_TRUE(wait_until([&] {
      const auto now = test_support::processes_running(program);
      return !now.empty() && std::find(now.begin(), now.end(), old) == now.end();
    }, 60s));
    if (signal == SIGKILL) {
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << "not started again within 5 s";
    }
    ASSERT_TRUE(wait_until([&] { return (whisper = call("servers_status").second["whisper"])["state"] != "starting"; }, 120s));
    ASSERT_EQ(whisper["state"], "ready") << whisper.dump();
    // After it is back, the other side speaks on.
    ASSERT_TRUE(play("virt_speaker", theirs));
    ++said;
    // Every sentence has its line: the one sent to the server that was killed or stopped too
    // (this rests on the pipeline keeping and sending again the audio of a request that failed).
    EXPECT_TRUE(wait_until([&] { return their_lines() >= said; }, 120s))
        << their_lines() << " lines for " << said << " sentences: " << call("live_poll").second.dump();
  }
  ASSERT_TRUE(call("live_stop").first);
  EXPECT_TRUE(call("quit_app").first);
  EXPECT_TRUE(wait_until([&] { return test_support::processes_running(program).empty(); }, 20s))
      << "quit_app left whisper-server running";
}

// The user's whisper-server gets stuck (SIGSTOP) while about 20 s of speech is said on both
// sides, and Velquin is closed meanwhile: the saved session keeps every line transcribed before,
// and for what was said after, marks of each side naming the seconds not transcribed, at the
// moment the speech began. Every clip is a line or inside its side's mark; the session is ended.
TEST_F(RealWhisperLive, AQuitWhileTheServerHoldsTwentySecondsOfSpeechKeepsEveryLineOrMarksIt) {
  const fs::path data = root / "data";
  fs::create_directories(data);
  std::ofstream(data / ".cvl-data-test-root");
  EnvVar data_env("CVL_DATA_DIR", data.c_str());
  const Json meta = {{"id", "s1"}, {"type", "regular"}, {"title", "Call"}, {"description", ""}, {"status", "live"},
                     {"createdAt", 1}, {"language", "English"}, {"model", ""}, {"autoGenerate", false},
                     {"saveTranscript", true}, {"startedAt", 1000}};
  ASSERT_TRUE(call("store_apply", {{"delta", {{"sessions", Json::array({{{"meta", meta}}})}}}}).first);
  const std::string clip = speech("the budget is ready");

  // The user's own whisper-server, not one Velquin started: Velquin would start its own again at
  // once, and the speech would be transcribed, not held.
  std::string base_url;
  {
    auto loaded = settings::load_settings(root / "settings.toml");
    ASSERT_TRUE(loaded.ok());
    auto s = loaded.value();
    s.auto_start_local = false;
    base_url = s.profiles.at(0).base_url;
    ASSERT_TRUE(settings::save_settings(s, root / "settings.toml").ok());
  }
  test_support::RealWhisperServer server(files, 120s, std::stoi(base_url.substr(base_url.rfind(':') + 1)));
  ASSERT_TRUE(server.listening());
  auto [ok, reply] = call("live_start", {{"language", "English"}, {"outputId", "pulse:virt_speaker"},
                                         {"inputId", "pulse:virt_mic"}, {"sessionId", "s1"}});
  ASSERT_TRUE(ok) << reply.dump();
  // The server answers: the other side's first line.
  ASSERT_TRUE(play("virt_speaker", clip));
  ASSERT_TRUE(wait_until(
      [&] {
        const Json poll = call("live_poll").second;
        for (const auto& l : poll["lines"])
          if (l["source"] == "system" && l["is_final"] == true) return true;
        return false;
      },
      120s));
  ::kill(server.pid(), SIGSTOP);
  const auto unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t stopped_at = unix_ms();
  // Eight clips of speech, alternating sides, one every 2.5 s (the schedule, not a wait for
  // anything), while it is stuck: each side's clip stands apart from the other side's by more
  // than the microphone's gate holds it back after the other side spoke.
  std::map<std::string, std::vector<std::int64_t>> played;  // entry kind -> when each clip began
  const auto first_clip = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_until(first_clip + i * std::chrono::milliseconds(2500));
    const bool theirs = i % 2 == 0;
    played[theirs ? "callee" : "you"].push_back(unix_ms());
    ASSERT_TRUE(play(theirs ? "virt_speaker" : "mic_feed", clip));
  }
  // All of it is captured and waits for the recogniser.
  ASSERT_TRUE(wait_until(
      [&] {
        const Json p = call("live_poll").second;
        return p["pending_ms"]["system"].get<std::uint64_t>() >= 4000 && p["pending_ms"]["mic"].get<std::uint64_t>() >= 4000;
      },
      60s))
      << call("live_poll").second.dump();

  app->request_quit(App::QuitFrom::Outside);  // no page to ask: Velquin keeps the session itself

  Json s;
  const Json list = call("store_list").second;
  for (const auto& x : list)
    if (x["id"] == "s1") s = x;
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s["status"], "ended");
  const std::string mark_tail = " s of speech not transcribed: Velquin closed before it was transcribed.)";
  // The diagnostics record names each utterance marked, to the millisecond: the mark's whole
  // seconds cannot tell four clips of 0.9 s of speech from three.
  std::map<std::string, std::vector<std::uint64_t>> marked_ms;  // entry kind -> each utterance's speech
  std::string record;
  {
    std::ifstream in(root / "live-diagnostics.jsonl");
    const std::string closing = " ms of speech not transcribed: Velquin closed before it was transcribed";
    for (std::string line; std::getline(in, line);) {
      const Json e = Json::parse(line, nullptr, false);
      if (e.is_discarded() || e.value("event", std::string()) != "untranscribed") continue;
      record += line + "\n";
      const std::string detail = e.value("detail", std::string());
      if (!detail.ends_with(closing)) continue;
      const std::string component = e.value("component", std::string());
      marked_ms[component == "system-worker" ? "callee" : "you"].push_back(std::stoull(detail));
    }
  }
  for (const auto& [kind, times] : played) {
    SCOPED_TRACE(kind);
    std::vector<std::int64_t> lines;
    std::vector<std::pair<std::int64_t, int>> marks;  // at, seconds
    for (const auto& e : s.value("timeline", Json::array())) {
      if (e.value("kind", std::string()) != kind) continue;
      const std::string text = e.value("text", std::string());
      const std::int64_t at = e.value("at", std::int64_t{0});
      if (text.size() > mark_tail.size() && text.front() == '(' && text.ends_with(mark_tail)) {
        marks.emplace_back(at, std::stoi(text.substr(1)));
      } else if (at >= stopped_at - 500) {
        EXPECT_EQ(text, kWhisperSentence);
        lines.push_back(at);
      }
    }
    // What was said after the server stuck: lines (requests answered just before it) and, from
    // where the first untranscribed clip began, one mark for the rest.
    // A clip has its line from 0.5 s before its player started to 3 s after (a busy machine
    // starts players late); one without a line is the mark's when it began at most 3 s before
    // the mark's place (a side's clips are more than 2 s apart).
    ASSERT_EQ(marks.size(), 1u) << s.dump();
    std::size_t lined = 0, covered = 0;
    for (std::int64_t t : times) {
      const bool has_line = std::any_of(lines.begin(), lines.end(), [&](std::int64_t at) { return at >= t - 500 && at <= t + 3000; });
      if (has_line) {
        ++lined;
      } else if (t >= marks[0].first - 3000) {
        ++covered;
      }
    }
    EXPECT_EQ(lined, lines.size()) << s.dump();
    EXPECT_EQ(lined + covered, times.size()) << s.dump();
    EXPECT_GE(covered, 2u) << s.dump();
    // Each clip without a line is in the mark: an utterance of its own, with most of its 0.9 s of
    // speech (a busy machine's late audio, filled with silence, can trim a clip's edges or split
    // it). The mark's seconds are what the record says, rounded.
    const auto& utterances = marked_ms[kind];
    std::uint64_t total = 0;
    for (auto ms : utterances) total += ms;
    EXPECT_GE(utterances.size(), covered) << record;
    EXPECT_GE(total, covered * 600) << record;
    EXPECT_EQ(marks[0].second, static_cast<int>(std::max<std::uint64_t>(1, (total + 500) / 1000))) << record << s.dump();
  }
}
