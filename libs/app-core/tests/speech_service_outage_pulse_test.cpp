// The live pipeline on the real sound server with whisper.cpp's own whisper-server (the
// fixed-sentence model) that dies or hangs mid-session while both sides keep talking: nothing said
// meanwhile is lost. A server killed and started again later transcribes every clip of the outage
// once it is back, each line at its true start, and the session says within seconds that nothing
// is being transcribed. A server whose /inference hangs while its /health answers (a relay in
// front of it holds the requests) has its requests given up and sent again, and the session says
// so. Judged by the pipeline's records (events, notices, counters), never by how fast the machine
// gets there. The outages are shorter than a real one; what they show holds at any length up to
// the ten minutes speech is kept.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "live_pulse_support.h"
#include "test_support/http_head.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::first_event;
using live_pulse::LivePulse;
using transcription::Source;

namespace {

// A loopback relay in front of a whisper-server that passes every request through one at a time,
// except that while `hold` is set a request for /inference is taken and never answered (nor passed
// on): the server's health and everything else answer as ever, its transcription hangs. A request
// held stays unanswered after the hold; requests that come after it reach the server again.
class InferenceHolder {
 public:
  explicit InferenceHolder(int target_port) : target_(target_port) {
    listen_fd_ = test_support::listen_loopback(port_, 64);
    if (listen_fd_ >= 0) accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~InferenceHolder() {
    stop_.store(true);
    if (accept_thread_.joinable()) accept_thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::lock_guard<std::mutex> lk(m_);
    for (auto& t : relays_) t.join();
  }
  InferenceHolder(const InferenceHolder&) = delete;
  InferenceHolder& operator=(const InferenceHolder&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_hold(bool hold) { hold_.store(hold); }
  int held() const { return held_.load(); }

 private:
  void accept_loop() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> lk(m_);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  // Reads into `buf` until it holds a whole message (head and Content-Length body); false when the
  // peer went or the relay stops. The message is cut off the front of `buf` into `message`.
  bool read_message(int fd, std::string& buf, std::string& message, std::string* target) {
    for (;;) {
      const std::size_t head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto head = test_support::parse_request_head(std::string_view(buf).substr(0, head_end));
        std::size_t length = 0;
        for (const auto& [name, value] : head.headers) {
          if (name == "content-length") length = static_cast<std::size_t>(std::stoul(value));
        }
        if (buf.size() >= head_end + 4 + length) {
          if (target) *target = head.target;
          message = buf.substr(0, head_end + 4 + length);
          buf.erase(0, message.size());
          return true;
        }
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (stop_.load()) return false;
      if (r <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  static bool send_all(int fd, const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
      const ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
  void relay(int client) {
    int server = -1;
    std::string from_client, from_server;
    for (;;) {
      std::string request, target;
      if (!read_message(client, from_client, request, &target)) break;
      if (hold_.load() && target == "/inference") {
        held_.fetch_add(1);
        // Taken and never answered: the connection stays open until its client gives up.
        std::string ignored;
        while (read_message(client, from_client, ignored, nullptr)) {
        }
        break;
      }
      if (server < 0) {
        server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(target_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      }
      std::string reply;
      if (!send_all(server, request) || !read_message(server, from_server, reply, nullptr) || !send_all(client, reply)) {
        break;
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  int target_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false};
  std::atomic<int> held_{0};
  std::thread accept_thread_;
  std::mutex m_;
  std::vector<std::thread> relays_;
};

// What the pipeline tells whoever can restart the speech service, in order.
struct Troubles {
  std::mutex m;
  std::vector<std::pair<Source, ServiceTrouble>> got;
  std::size_t count(ServiceTrouble t) {
    std::lock_guard<std::mutex> lk(m);
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const auto& g) { return g.second == t; }));
  }
};

}  // namespace

// whisper-server is killed (SIGKILL) once each side has had its first line, and started again on
// the same port 20 s later, while a clip plays into one side or the other every 2.5 s. Within
// seconds of the kill the session reads "failed" with the speech service's notice and whoever
// restarts servers is told; once the server is back every clip played meanwhile gets its line, at
// the moment it was played, and nothing is marked as not transcribed.
TEST_F(LivePulse, AWhisperServerKilledAndStartedAgainTranscribesEveryClipOfTheOutageAtItsPlace) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  const int port = whisper_->port();
  const std::string wav = speech("clip", "the budget is ready", 0.0);
  ASSERT_LT(live_pulse::wav_seconds(wav), 2.2);
  auto troubles = std::make_shared<Troubles>();
  LiveConfig cfg = live_pulse::with_patient_clock(live_config());
  cfg.on_service_trouble = [troubles](Source side, ServiceTrouble t) {
    std::lock_guard<std::mutex> lk(troubles->m);
    troubles->got.emplace_back(side, t);
  };
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  live_pulse::StampedLines stamped(lines, p.shared);

  std::uint64_t killed_ms = 0, back_ms = 0;
  std::optional<std::chrono::steady_clock::time_point> restart_at;
  std::uint8_t worst_while_down = 0;
  const auto clips = live_pulse::play_clips(sh, wav, 7, [&](int i) {
    if (i == 1) {
      // The first clip of each side has its line: the server dies.
      EXPECT_TRUE(stamped.wait_final(Source::System, 0, 120s)) << stamped.describe();
      EXPECT_TRUE(stamped.wait_final(Source::Mic, 0, 120s)) << stamped.describe();
      whisper_.reset();  // SIGKILL to its process group
      killed_ms = sh.now_ms();
      restart_at = std::chrono::steady_clock::now() + 20s;
    }
    // Down for 20 s and for five clips at least (a starved machine spaces its clips wider).
    if (restart_at && i >= 6 && std::chrono::steady_clock::now() >= *restart_at) {
      worst_while_down = std::max(worst_while_down, live_notice_summary(p).worst);
      start_whisper(port);
      back_ms = sh.now_ms();
      restart_at.reset();
    }
  });
  if (restart_at) {
    // The session tells of the outage while it lasts.
    EXPECT_TRUE(test_support::wait_until([&] { return first_event(p, "speech-service", "unreachable").has_value(); }, 60s))
        << live_pulse::describe_events(p);
    worst_while_down = std::max(worst_while_down, live_notice_summary(p).worst);
    std::this_thread::sleep_until(*restart_at);  // the length of the outage, not a wait for anything
    ASSERT_NO_FATAL_FAILURE(start_whisper(port));
    back_ms = sh.now_ms();
  }
  // Lines from where the first clip was played.
  const std::uint64_t from = clips.front().at_ms - 500;
  ASSERT_TRUE(live_pulse::every_clip_heard_and_settled(p, clips, stamped, from));
  const std::string events = live_pulse::describe_events(p) + live_pulse::describe_clips(clips);

  // Told while it was down, within 15 s of the kill; gone once lines flow again.
  const auto told = first_event(p, "speech-service", "unreachable", killed_ms);
  ASSERT_TRUE(told) << events;
  EXPECT_LT(told->t_ms, back_ms) << events;
  EXPECT_LE(told->t_ms, killed_ms + 15000) << events;
  EXPECT_EQ(worst_while_down, 2) << events;
  EXPECT_TRUE(first_event(p, "speech-service", "answers", back_ms).has_value()) << events;
  EXPECT_FALSE(live_pulse::held_notice(sh, kSpeechServiceKey)) << events;
  EXPECT_GE(troubles->count(ServiceTrouble::Unreachable), 1u);
  // Clips were played during the outage, and each of them has its line at its place; nothing
  // was given up.
  EXPECT_GE(std::count_if(clips.begin(), clips.end(), [&](const auto& c) { return c.at_ms > killed_ms && c.at_ms < back_ms; }),
            5);
  live_pulse::expect_one_line_per_clip(clips, stamped, events, from);
  EXPECT_TRUE(live_pulse::marks(stamped).empty()) << stamped.describe();
  EXPECT_EQ(sh.untranscribed_ms[0].load() + sh.untranscribed_ms[1].load(), 0u);
  EXPECT_GE(sh.stt_errors.load(), 1u);
  stop_live_pipeline(std::move(p));
}

// A relay in front of whisper-server holds every /inference request for 40 s while /health (and
// the rest) answers: the session says within seconds that nothing is transcribed, the requests it
// hung on are given up (their workers replaced with their audio) and whoever restarts servers is
// told; after the hold every clip has its line at its place.
TEST_F(LivePulse, AnInferenceThatHangsWhileHealthAnswersIsGivenUpAndEveryClipIsTranscribedAfter) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  InferenceHolder holder(whisper_->port());
  ASSERT_GT(holder.port(), 0);
  const std::string wav = speech("clip", "the budget is ready", 0.0);
  auto troubles = std::make_shared<Troubles>();
  LiveConfig cfg = live_pulse::with_patient_clock(live_config());
  cfg.transcriber_factory = transcription::make_whisper_factory(holder.url(), "en");
  cfg.on_service_trouble = [troubles](Source side, ServiceTrouble t) {
    std::lock_guard<std::mutex> lk(troubles->m);
    troubles->got.emplace_back(side, t);
  };
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  live_pulse::StampedLines stamped(lines, p.shared);

  std::uint64_t held_ms = 0, released_ms = 0;
  std::optional<std::chrono::steady_clock::time_point> release_at;
  std::uint8_t worst_while_held = 0;
  auto release = [&] {
    worst_while_held = std::max(worst_while_held, live_notice_summary(p).worst);
    holder.set_hold(false);
    released_ms = sh.now_ms();
    release_at.reset();
  };
  const auto clips = live_pulse::play_clips(sh, wav, 8, [&](int i) {
    if (i == 1) {
      EXPECT_TRUE(stamped.wait_final(Source::System, 0, 120s)) << stamped.describe();
      EXPECT_TRUE(stamped.wait_final(Source::Mic, 0, 120s)) << stamped.describe();
      holder.set_hold(true);
      held_ms = sh.now_ms();
      release_at = std::chrono::steady_clock::now() + 40s;
    }
    if (release_at && std::chrono::steady_clock::now() >= *release_at) release();
  });
  if (release_at) {
    EXPECT_TRUE(test_support::wait_until([&] { return first_event(p, "speech-service", "slow").has_value(); }, 60s))
        << live_pulse::describe_events(p);
    std::this_thread::sleep_until(*release_at);  // the length of the hang, not a wait for anything
    release();
  }
  // Lines from where the first clip was played.
  const std::uint64_t from = clips.front().at_ms - 500;
  ASSERT_TRUE(live_pulse::every_clip_heard_and_settled(p, clips, stamped, from));
  const std::string events = live_pulse::describe_events(p) + live_pulse::describe_clips(clips);

  EXPECT_GE(holder.held(), 1);
  const auto told = first_event(p, "speech-service", "slow", held_ms);
  ASSERT_TRUE(told) << events;
  EXPECT_LT(told->t_ms, released_ms) << events;
  EXPECT_LE(told->t_ms, held_ms + 15000) << events;
  EXPECT_EQ(worst_while_held, 2) << events;
  // A request it hung on was given up and its worker replaced, outside the restart budget.
  std::size_t given_up = 0;
  for (const auto& e : live_event_ring_snapshot(p)) {
    if (e.kind == "restart" && e.detail.rfind("the speech service has not answered one request", 0) == 0) ++given_up;
  }
  EXPECT_GE(given_up, 1u) << events;
  EXPECT_EQ(live_pulse::count_events(p, "system-worker", "gave-up") + live_pulse::count_events(p, "mic-worker", "gave-up"),
            0u)
      << events;
  EXPECT_GE(troubles->count(ServiceTrouble::Hung), 1u);
  EXPECT_FALSE(live_pulse::held_notice(sh, kSpeechServiceKey)) << events;
  live_pulse::expect_one_line_per_clip(clips, stamped, events, from);
  EXPECT_TRUE(live_pulse::marks(stamped).empty()) << stamped.describe();
  stop_live_pipeline(std::move(p));
}
