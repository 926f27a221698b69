// The live pipeline on the real sound server with a stand-in speech server that is slow or stops
// answering: every clip played into the speakers (the other side) and the microphone feed (you)
// gets its own line, stamped where the session's clock says it was played, whether the server
// takes 20 s over its first answers (a freshly started whisper-server on a busy machine: nothing
// is replaced) or stops answering anything mid-session long enough for both recogniser workers
// to be replaced (the old worker hands what it had not transcribed to the new one).
//
// The stand-in speaks whisper-server's protocol over real HTTP: POST /inference answers one
// fixed sentence, GET /health answers at once ("loading model" with 503 until its first
// answers are due), and while stalled it answers nothing at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "live_pulse_support.h"
#include "test_support/http_head.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;
using transcription::Source;

namespace {

constexpr const char* kSentence = "Hello there.";

class StandInSpeechServer {
 public:
  // Answers to inference wait until `first_answer_after` has passed since the first request.
  explicit StandInSpeechServer(std::chrono::milliseconds first_answer_after)
      : first_answer_after_(first_answer_after) {
    listen_fd_ = test_support::listen_loopback(port_, 64);
    if (listen_fd_ >= 0) accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~StandInSpeechServer() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (accept_thread_.joinable()) accept_thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lk(m_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  StandInSpeechServer(const StandInSpeechServer&) = delete;
  StandInSpeechServer& operator=(const StandInSpeechServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // While stalled nothing is answered (a stopped process: connections are taken, never answered).
  void set_stalled(bool stalled) {
    {
      std::lock_guard<std::mutex> lk(m_);
      stalled_ = stalled;
    }
    cv_.notify_all();
  }
  int inference_requests() const {
    std::lock_guard<std::mutex> lk(m_);
    return inferences_;
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(m_);
        if (stop_) return;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> lk(m_);
      threads_.emplace_back([this, client] { serve(client); });
    }
  }

  // Reads one request (head and body); false when the client went or the server stops.
  bool read_request(int fd, std::string& method, std::string& target) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto head = test_support::parse_request_head(std::string_view(data).substr(0, head_end));
          method = head.method;
          target = head.target;
          for (const auto& [name, value] : head.headers) {
            if (name == "content-length") length = static_cast<std::size_t>(std::stoul(value));
          }
        }
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) return true;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      {
        std::lock_guard<std::mutex> lk(m_);
        if (stop_) return false;
      }
      if (r <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  void answer(int fd, int status, const std::string& body) {
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Service Unavailable") +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  void serve(int fd) {
    std::string method, target;
    if (read_request(fd, method, target)) {
      std::unique_lock<std::mutex> lk(m_);
      const bool inference = method == "POST" && target == "/inference";
      const auto now = std::chrono::steady_clock::now();
      if (inference) {
        ++inferences_;
        if (!first_request_) first_request_ = now;
      }
      // A loading server answers its health at once and its first inferences once the model is
      // in; a stalled one answers nothing until it goes on.
      const auto loaded = first_request_ ? *first_request_ + first_answer_after_ : now;
      if (inference) cv_.wait_until(lk, std::max(now, loaded), [&] { return stop_; });
      cv_.wait(lk, [&] { return stop_ || !stalled_; });
      if (!stop_) {
        const bool ready = !first_request_ || std::chrono::steady_clock::now() >= loaded;
        lk.unlock();
        if (inference) {
          answer(fd, 200, std::string(R"({"text":")") + kSentence + "\"}");
        } else {
          answer(fd, ready ? 200 : 503, ready ? R"({"status":"ok"})" : R"({"status":"loading model"})");
        }
      }
    }
    ::close(fd);
  }

  std::chrono::milliseconds first_answer_after_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::thread accept_thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool stalled_ = false;
  int inferences_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_request_;
  std::vector<std::thread> threads_;
};

using live_pulse::expect_one_line_per_clip;
using live_pulse::final_count;
using live_pulse::play_clips;

LiveConfig on_stand_in(LiveConfig cfg, const std::string& url) {
  cfg.transcriber_factory = transcription::make_whisper_factory(url, "en");
  // The gate holds the microphone back while the other side talks: a player a starved machine
  // starts late puts one side's clip over the other's, and the gate is no concern of these tests.
  cfg.mic_gate = false;
  return live_pulse::with_patient_clock(cfg);
}

}  // namespace

// A freshly started whisper-server on a busy machine: its first answers come 20 s after its
// first request (more than the 15 s of audio the stall rule allows to wait), while its health
// answers at once. Nothing is replaced, and every clip gets its line at its place.
TEST_F(LivePulse, ASpeechServerWhoseFirstAnswersTake20sIsWaitedForAndEveryClipKeepsItsPlace) {
  StandInSpeechServer server(20000ms);
  ASSERT_GT(server.port(), 0);
  const std::string wav = speech("clip", "the budget is ready", 0.0);
  ASSERT_LT(live_pulse::wav_seconds(wav), 2.2);
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(on_stand_in(live_config(), server.url()), lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  live_pulse::StampedLines stamped(lines, p.shared);
  LiveShared& sh = *p.shared;
  const auto clips = play_clips(sh, wav, 4, [](int) {});
  ASSERT_TRUE(test_support::wait_until([&] { return live_pulse::every_clip_heard(clips, stamped); }, 180s))
      << stamped.describe() << live_pulse::describe_clips(clips) << live_pulse::describe_events(p)
      << live_pulse::describe_capture(p);
  ASSERT_TRUE(live_pulse::settle(p, Source::System));
  ASSERT_TRUE(live_pulse::settle(p, Source::Mic));
  const std::string events = live_pulse::describe_events(p) + live_pulse::describe_clips(clips);
  EXPECT_GE(server.inference_requests(), 2);
  EXPECT_EQ(live_pulse::count_events(p, "system-worker", "restart") + live_pulse::count_events(p, "mic-worker", "restart"),
            0u)
      << events;
  expect_one_line_per_clip(clips, stamped, events);
  stop_live_pipeline(std::move(p));
}

// The server stops answering anything (stopped, as with SIGSTOP) for 25 s mid-session, long
// enough for both workers to be replaced; then it goes on. Nothing said before, during or after
// the stall is lost, and every line keeps its place on the session's clock.
TEST_F(LivePulse, AStalledSpeechServerHasItsWorkersReplacedWithoutLosingAClipOrItsPlace) {
  StandInSpeechServer server(0ms);
  ASSERT_GT(server.port(), 0);
  const std::string wav = speech("clip", "the budget is ready", 0.0);
  ASSERT_LT(live_pulse::wav_seconds(wav), 2.2);
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(on_stand_in(live_config(), server.url()), lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  live_pulse::StampedLines stamped(lines, p.shared);
  LiveShared& sh = *p.shared;
  std::optional<std::chrono::steady_clock::time_point> stall_ends;
  const auto clips = play_clips(sh, wav, 6, [&](int i) {
    if (i == 1) {
      // The first clip of each side has its line: the server stops answering.
      EXPECT_TRUE(stamped.wait_final(Source::System, 0, 120s)) << stamped.describe();
      EXPECT_TRUE(stamped.wait_final(Source::Mic, 0, 120s)) << stamped.describe();
      server.set_stalled(true);
      stall_ends = std::chrono::steady_clock::now() + 25s;
    }
    if (stall_ends && std::chrono::steady_clock::now() >= *stall_ends) {
      server.set_stalled(false);
      stall_ends.reset();
    }
  });
  if (stall_ends) {
    std::this_thread::sleep_until(*stall_ends);  // the length of the stall, not a wait for anything
    server.set_stalled(false);
  }
  ASSERT_TRUE(test_support::wait_until([&] { return live_pulse::every_clip_heard(clips, stamped); }, 180s))
      << stamped.describe() << live_pulse::describe_clips(clips) << live_pulse::describe_events(p)
      << live_pulse::describe_capture(p);
  ASSERT_TRUE(live_pulse::settle(p, Source::System));
  ASSERT_TRUE(live_pulse::settle(p, Source::Mic));
  const std::string events = live_pulse::describe_events(p) + live_pulse::describe_clips(clips);
  EXPECT_GE(live_pulse::count_events(p, "system-worker", "restart"), 1u) << events;
  EXPECT_GE(live_pulse::count_events(p, "mic-worker", "restart"), 1u) << events;
  EXPECT_EQ(live_pulse::count_events(p, "system-worker", "audio-lost") +
                live_pulse::count_events(p, "mic-worker", "audio-lost"),
            0u)
      << events;
  expect_one_line_per_clip(clips, stamped, events);
  stop_live_pipeline(std::move(p));
}
