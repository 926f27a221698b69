// The whisper.cpp client against whisper.cpp's own whisper-server, loaded with the model that
// answers one fixed sentence whatever the audio: the request the client sends is one the real
// server accepts, and its answer comes back cleaned. Skipped unless VQ_WHISPER_SERVER and
// VQ_WHISPER_MODEL are set (tools/test.sh sets them).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "settings/keystore.h"
#include "settings/settings.h"
#include "test_support/proxies.h"
#include "test_support/real_whisper.h"
#include "transcription/factory.h"
#include "transcription/wav_file.h"
#include "transcription/whisper_client.h"

namespace {

// Whether every thread of `pid` has stopped: a SIGSTOP is taken by each thread as it next runs,
// so a thread busy at the moment of the kill may still answer one request.
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}

bool wait_stopped(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (all_threads_stopped(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

using test_support::kWhisperSentence;

class RealWhisperClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto files = test_support::real_whisper_files();
    if (!files) GTEST_SKIP() << test_support::kRealWhisperSkip;
    server_.emplace(*files);
    ASSERT_TRUE(server_->listening()) << "whisper-server did not start: " << files->program;
    auto clip = transcription::read_audio_file_16k(VQ_SPEECH_CLIP);
    ASSERT_TRUE(clip.ok()) << clip.error();
    speech = clip.value().samples;
  }

  std::optional<test_support::RealWhisperServer> server_;
  std::vector<float> speech;
};

}  // namespace

TEST_F(RealWhisperClient, AnswersComeBackCleaned) {
  struct Case {
    const char* what;
    std::string base;                     // appended to the server's address
    std::optional<std::string> language;  // none: the field is not sent
    std::vector<float> samples;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"speech in English", "", "en", speech, kWhisperSentence},
      // The server answers " Hello, ...?\n": the blank and the line break go.
      {"no language field, trailing slashes", "///", std::nullopt, speech, kWhisperSentence},
      {"another language", "/", "fr", speech, kWhisperSentence},
      // Too short for the server to decode anything: no text, and no error.
      {"a tenth of a second of silence", "", "en", std::vector<float>(1600, 0.0f), ""},
  };
  for (const auto& c : cases) {
    transcription::WhisperServerClient client(server_->url() + c.base);
    if (c.language) {
      ASSERT_TRUE(client.set_language(*c.language).ok());
    }
    auto r = client.transcribe(c.samples);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r.value(), c.text) << c.what;
  }
}

TEST_F(RealWhisperClient, AnswersPastTheEnvironmentsProxy) {
  // A company desktop's proxy variables, the proxy down: the server on this computer still answers.
  test_support::DeadPort dead;
  for (const char* variable : {"http_proxy", "ALL_PROXY"}) {
    test_support::ProxyEnvironment env({{variable, dead.url()}});
    transcription::WhisperServerClient client(server_->url());
    auto r = client.transcribe(speech);
    ASSERT_TRUE(r.ok()) << variable << ": " << r.error();
    EXPECT_EQ(r.value(), kWhisperSentence);
  }
}

TEST_F(RealWhisperClient, AnEmptyUtteranceIsTheServersRefusalNamingTheAddress) {
  transcription::WhisperServerClient client(server_->url());
  auto r = client.transcribe({});
  ASSERT_FALSE(r.ok()) << r.value();
  EXPECT_EQ(r.error().rfind(server_->url() + "/inference: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("400"), std::string::npos) << r.error();
  // The client stays usable.
  auto again = client.transcribe(speech);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), kWhisperSentence);
}

TEST_F(RealWhisperClient, ALocalProfileBuildsAClientTheServerAnswers) {
  settings::ProviderProfile p;
  p.id = "whisper-local";
  p.name = "whisper.cpp";
  p.protocol = settings::Protocol::WhisperCppServer;
  p.base_url = server_->url();
  p.language = "en";
  settings::MemoryKeys no_keys;
  // The session's language, as the user names it, wins over the profile's.
  auto built = transcription::build_transcriber(p, no_keys, std::string("English"));
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto r = built.value()->transcribe(speech);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), kWhisperSentence);

  auto factory = transcription::make_whisper_factory(server_->url() + "/", "en");
  auto made = factory->make_transcriber();
  ASSERT_TRUE(made.ok()) << made.error();
  auto r2 = made.value()->transcribe(speech);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2.value(), kWhisperSentence);
}

// The real server answers whether it is there (its "/health") at once while a recognition is
// running, which is how a slow server is told from a stopped one; stopped (SIGSTOP) it answers
// nothing within the limit, and answers again once it goes on.
TEST_F(RealWhisperClient, TheServerSaysItIsThereWhileItRecognisesAndNotWhileStopped) {
  transcription::WhisperServerClient busy(server_->url());
  std::vector<float> long_audio;
  for (int i = 0; i < 8; ++i) long_audio.insert(long_audio.end(), speech.begin(), speech.end());
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)busy.transcribe(long_audio);
    done.store(true);
  });
  transcription::WhisperServerClient asking(server_->url());
  // Asked while the recognition runs (as long as it does), every question is answered.
  int asked = 0;
  while (!done.load() || asked == 0) {
    EXPECT_EQ(asking.service_answers(std::chrono::milliseconds(2000)), std::optional<bool>(true));
    ++asked;
  }
  t.join();
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  ASSERT_TRUE(wait_stopped(static_cast<pid_t>(server_->pid())));
  EXPECT_EQ(asking.service_answers(std::chrono::milliseconds(500)), std::optional<bool>(false));
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  EXPECT_EQ(asking.service_answers(std::chrono::milliseconds(2000)), std::optional<bool>(true));
}
