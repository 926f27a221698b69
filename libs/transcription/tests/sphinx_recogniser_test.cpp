// Speech made by espeak-ng, recognised by the PocketSphinx-backed server that speaks the
// whisper.cpp protocol (tools/dev/stt), through the real client and the streamer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "test_support/speech_stand_in.h"
#include "transcription/streamer.h"
#include "transcription/wav_file.h"
#include "transcription/whisper_client.h"
#include "test_support/temp_dir.h"

using namespace transcription;
namespace fs = std::filesystem;

namespace {


// Starts argv[0], looked up in PATH, and returns without waiting. The child asks to be killed when
// the thread that started it ends, and gets its own process group, so a Ctrl-C at the terminal
// does not reach it directly.
pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    std::vector<char*> args;
    // execvp wants pointers to non-const char but does not write through them; the list must end
    // with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the program and returns its exit code: 127 if it could not be executed, -1 if a signal
// ended it.
int run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One recogniser and one temporary directory are shared by the whole suite, hence the static
// members. A recogniser that did not start fails each test in SetUp().
class SphinxRecogniser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path dir = VELQUIN_STT_DIR;
    recogniser_ = std::make_unique<test_support::SpeechStandIn>(
        (dir / "sphinx_whisper_server.py").string(), std::vector<std::string>{"--jsgf", (dir / "meeting.gram").string()});
    work_ = temp_.emplace("vq-sphinx").path();
  }
  static void TearDownTestSuite() {
    // Ends the recogniser before its suite's directory goes, rather than leaving both to the end
    // of the program.
    recogniser_.reset();
    temp_.reset();
  }
  void SetUp() override { ASSERT_TRUE(recogniser_->listening()) << "the recogniser did not start"; }

  // ASSERT macros need a function returning void, so failures are recorded with EXPECT and an
  // empty vector is returned, which the callers' size checks then stop on.
  static std::vector<float> speak(const std::string& sentence, const std::string& name) {
    const fs::path wav = work_ / (name + ".wav");
    EXPECT_EQ(run({"espeak-ng", "-w", wav.string(), sentence}), 0);
    auto audio = read_audio_file_16k(wav);
    EXPECT_TRUE(audio.ok()) << (audio.ok() ? "" : audio.error());
    return audio.ok() ? audio.value().samples : std::vector<float>{};
  }
  static std::string url() { return recogniser_->url(); }

  static inline std::unique_ptr<test_support::SpeechStandIn> recogniser_;
  static inline std::optional<test_support::TempDir> temp_;
  static inline fs::path work_;
};

TEST_F(SphinxRecogniser, ClientGetsTheSpokenSentenceBack) {
  std::vector<float> speech = speak("what is the budget for next quarter", "budget");
  // More than one second at 16 kHz.
  ASSERT_GT(speech.size(), 16000u);
  WhisperServerClient client(url());
  ASSERT_TRUE(client.set_language("en").ok());
  auto text = client.transcribe(speech);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "what is the budget for next quarter");
}

TEST_F(SphinxRecogniser, StreamerCutsSpeechFromSilenceAndTranscribesIt) {
  std::vector<float> speech = speak("the deadline is friday", "deadline");
  ASSERT_GT(speech.size(), 8000u);
  auto input = std::make_shared<streamer::FrameChannel>();
  auto lines = std::make_shared<streamer::SegmentChannel>();
  std::vector<float> all(16000 / 2, 0.0f);  // 0.5 s of silence
  all.insert(all.end(), speech.begin(), speech.end());
  all.insert(all.end(), 16000 * 3, 0.0f);  // 3 s of silence: the end of speech and of the hold
  for (std::size_t i = 0; i < all.size(); i += streamer::kFrameSamples) {
    // The last frame may be shorter than kFrameSamples.
    std::size_t n = std::min(streamer::kFrameSamples, all.size() - i);
    input->send(std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(i),
                                   all.begin() + static_cast<std::ptrdiff_t>(i + n)));
  }
  // All the audio is queued and the channel closed before the worker starts, so the loop can run
  // to its end and join() returns.
  input->close();
  streamer::StreamerContext ctx;
  ctx.source = Source::System;
  ctx.config.interim_interval_ms = 0;
  ctx.status = std::make_shared<streamer::WorkerStatus>();
  ctx.line_tx = lines;
  std::thread worker(streamer::utterance_streamer_loop, ctx, std::make_unique<WhisperServerClient>(url()), input);
  worker.join();
  std::vector<streamer::TranscriptSegment> segs;
  while (auto s = lines->try_recv()) segs.push_back(*s);
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().kind, streamer::SegmentKind::Final);
  EXPECT_EQ(segs.back().text, "the deadline is friday");
  // One id for all segments: the sentence was not cut into two utterances.
  for (const auto& s : segs) EXPECT_EQ(s.id, 0u);
  // Speech begins after 500 ms of silence; the range leaves room for where the onset is detected.
  EXPECT_GE(segs.back().start_ms, 400u);
  EXPECT_LE(segs.back().start_ms, 700u);
}

}  // namespace
