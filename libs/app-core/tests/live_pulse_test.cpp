// The live pipeline on the real PulseAudio server of tools/dev/with-services.sh with a real
// recogniser: speech played into the speakers (virt_speaker, recorded through its monitor) comes
// back as the other side, speech fed into the virtual microphone (mic_feed -> virt_mic) as the
// user, each exactly once. The recogniser is the PocketSphinx server speaking the whisper.cpp
// protocol (tools/dev/stt), restricted to the meeting grammar.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "test_support/loopback_ports.h"
#include "app_core/live.h"
#include "transcription/factory.h"

using namespace app_core::live;
using namespace std::chrono_literals;

namespace {

using test_support::free_port;
using test_support::port_open;

double wav_seconds(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return 0;
  sf_close(f);
  return static_cast<double>(info.frames) / info.samplerate;
}

class LivePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "no PulseAudio server: run under tools/dev/with-services.sh";
    dir_ = std::filesystem::temp_directory_path() / ("vq-live-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    port_ = free_port();
    const std::string stt = VQ_STT_DIR;
    server_ = fork();
    if (server_ == 0) {
      std::string port = std::to_string(port_), gram = stt + "/meeting.gram", script = stt + "/sphinx_whisper_server.py";
      execlp("python3", "python3", script.c_str(), "--host", "127.0.0.1", "--port", port.c_str(), "--jsgf", gram.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!port_open(port_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(port_open(port_)) << "the recogniser did not start";
    // An idle null sink's monitor delivers nothing, while a real microphone and real speakers
    // always deliver (and never digital silence): keep both sinks busy with faint noise.
    const std::string quiet = (dir_ / "quiet.wav").string();
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 " + quiet + " synth 60 whitenoise vol 0.002").c_str()), 0);
    for (const char* sink : {"virt_speaker", "mic_feed"}) {
      pid_t pid = fork();
      if (pid == 0) {
        std::string dev = std::string("--device=") + sink;
        execlp("paplay", "paplay", "--latency-msec=30", dev.c_str(), quiet.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      players_.push_back(pid);
    }
    std::this_thread::sleep_for(300ms);
  }
  void TearDown() override {
    for (pid_t pid : players_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::string speech(const std::string& name, const std::string& text) {
    std::string path = (dir_ / (name + ".wav")).string();
    std::string raw = (dir_ / (name + "-raw.wav")).string();
    EXPECT_EQ(std::system(("espeak-ng -w " + raw + " \"" + text + "\"").c_str()), 0);
    // Half a second of silence first, so that the speech starts as a stream does in a call.
    EXPECT_EQ(std::system(("sox " + raw + " " + path + " pad 1.5 0").c_str()), 0);
    return path;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t server_ = -1;
  std::vector<pid_t> players_;
};

}  // namespace

TEST_F(LivePulse, EachSideIsTranscribedOnceAsItsOwnSource) {
  const std::string other = speech("other", "what is the budget for next quarter");
  const std::string mine = speech("mine", "lets start the meeting");
  ASSERT_GT(wav_seconds(other), 1.0);

  LiveConfig cfg = default_live_config();
  cfg.output_device = "pulse:virt_speaker";
  cfg.input_device = "pulse:virt_mic";
  cfg.transcriber_factory = transcription::make_whisper_factory("http://127.0.0.1:" + std::to_string(port_), "en");
  auto lines = std::make_shared<LineChannel>();
  auto p = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_FALSE(p.value().system_device_name.empty());

  // What the transcript shows: per source, each line (id) with its latest text.
  std::map<std::string, std::map<std::uint64_t, std::string>> shown;
  auto collect = [&](const transcription::streamer::TranscriptSegment& s) {
    shown[std::string(transcription::source_line_text(s.source))][s.id] = s.text;
  };
  auto wait_for_line = [&](const std::string& src, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && shown[src].empty()) {
      if (auto s = lines->recv_for(100ms)) collect(*s);
    }
  };
  // The grammar-bound recogniser now and then hears nothing in an utterance (and then yields
  // no line at all); the speaker then says it again, as people do: up to three tries per side.
  // The other side speaks first; the user answers once the speakers have been quiet for a
  // while (and after the microphone's start-up skip).
  std::this_thread::sleep_for(500ms);
  for (int attempt = 0; attempt < 3 && shown["system"].empty(); ++attempt) {
    ASSERT_EQ(std::system(("paplay --latency-msec=30 --device=virt_speaker " + other).c_str()), 0);
    wait_for_line("system", 5000ms);
  }
  std::this_thread::sleep_for(1500ms);
  for (int attempt = 0; attempt < 3 && shown["mic"].empty(); ++attempt) {
    ASSERT_EQ(std::system(("paplay --latency-msec=30 --device=mic_feed " + mine).c_str()), 0);
    wait_for_line("mic", 5000ms);
  }
  // Let both utterances finish (end of speech, sentence hold) before stopping.
  auto settle = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < settle) {
    if (auto s = lines->recv_for(100ms)) collect(*s);
  }
  auto stats = stop_live_pipeline(std::move(p).value());
  while (auto s = lines->try_recv()) collect(*s);

  auto texts = [&](const std::string& src) {
    std::vector<std::string> v;
    for (const auto& [id, text] : shown[src]) v.push_back(text);
    return v;
  };
  // Each side once, as its own source: never the other side's words.
  EXPECT_EQ(texts("system"), (std::vector<std::string>{"what is the budget for next quarter"}));
  EXPECT_EQ(texts("mic"), (std::vector<std::string>{"lets start the meeting"}));
  EXPECT_EQ(stats.stt_errors, 0u);
  EXPECT_EQ(stats.resample_errors, 0u);
  EXPECT_EQ(stats.frames_not_delivered, 0u);
  EXPECT_GT(stats.seconds, 3.0);
}

// The microphone hears the speakers (a loopback from the speakers' monitor into the microphone
// feed, with room-like latency): the engine removes that echo, so the other side's words appear
// once, as the other side, and never as the user.
TEST_F(LivePulse, TheMicrophoneHearingTheSpeakersDoesNotRepeatTheOtherSide) {
  const std::string other = speech("other", "what is the budget for next quarter");
  FILE* f = popen("pactl load-module module-loopback source=virt_speaker.monitor sink=mic_feed latency_msec=60", "r");
  ASSERT_NE(f, nullptr);
  char id[64] = {0};
  const bool loaded = fgets(id, sizeof id, f) != nullptr;
  pclose(f);
  ASSERT_TRUE(loaded) << "module-loopback could not be loaded";
  const std::string module = std::to_string(std::atoi(id));

  LiveConfig cfg = default_live_config();
  cfg.output_device = "pulse:virt_speaker";
  cfg.input_device = "pulse:virt_mic";
  cfg.transcriber_factory = transcription::make_whisper_factory("http://127.0.0.1:" + std::to_string(port_), "en");
  auto lines = std::make_shared<LineChannel>();
  auto p = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  if (!p.ok()) std::system(("pactl unload-module " + module).c_str());
  ASSERT_TRUE(p.ok()) << p.error().message();

  std::map<std::string, std::map<std::uint64_t, std::string>> shown;
  auto collect = [&](const transcription::streamer::TranscriptSegment& s) {
    shown[std::string(transcription::source_line_text(s.source))][s.id] = s.text;
  };
  std::this_thread::sleep_for(500ms);
  for (int attempt = 0; attempt < 3 && shown["system"].empty(); ++attempt) {
    EXPECT_EQ(std::system(("paplay --latency-msec=30 --device=virt_speaker " + other).c_str()), 0);
    auto end = std::chrono::steady_clock::now() + 5000ms;
    while (std::chrono::steady_clock::now() < end && shown["system"].empty()) {
      if (auto s = lines->recv_for(100ms)) collect(*s);
    }
  }
  auto settle = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < settle) {
    if (auto s = lines->recv_for(100ms)) collect(*s);
  }
  stop_live_pipeline(std::move(p).value());
  while (auto s = lines->try_recv()) collect(*s);
  std::system(("pactl unload-module " + module).c_str());

  std::vector<std::string> system_texts;
  for (const auto& [line, text] : shown["system"]) system_texts.push_back(text);
  EXPECT_EQ(system_texts, (std::vector<std::string>{"what is the budget for next quarter"}));
  for (const auto& [line, text] : shown["mic"]) {
    EXPECT_EQ(text.find("budget"), std::string::npos) << "the other side came back as the user: " << text;
  }
}
