// What the end-to-end tests of the live pipeline on the real sound server share: the fixture
// that keeps both virtual devices busy with faint noise and starts the recogniser a test asks
// for, spoken test sentences, players, the transcript as the user sees it, waits on the
// pipeline's own records, and a room in which the microphone hears the speakers. Runs under
// tools/dev/with-services.sh (sink virt_speaker = the speakers, its monitor the loopback; sink
// mic_feed, whose remapped source virt_mic is the microphone), on PulseAudio or PipeWire.
//
// Two recognisers: whisper.cpp's own whisper-server with the model that answers one fixed
// sentence whatever the audio (about half a second a line), for the tests whose point is
// capture, reopening and recovery; and the PocketSphinx stand-in of tools/dev/stt bound to the
// meeting grammar, for the tests whose words matter. PocketSphinx's pace is the machine's (tens
// of seconds a line on a busy one): the tests that use it wait for its answers, never for a time.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_core/live.h"
#include "test_support/loopback_ports.h"
#include "test_support/players.h"
#include "test_support/processes.h"
#include "test_support/real_whisper.h"
#include "test_support/sound_server.h"
#include "test_support/speech_stand_in.h"
#include "transcription/factory.h"

namespace live_pulse {

using namespace std::chrono_literals;
using app_core::live::LineChannel;
using app_core::live::LiveConfig;

inline double wav_seconds(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return 0;
  sf_close(f);
  return static_cast<double>(info.frames) / info.samplerate;
}

// Runs a shell command and returns its standard output ("" when it could not run).
inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

using test_support::play;
using test_support::play_async;
using test_support::wait_player;

// Plays a file into a sink again and again, for as long as the object lives: speech with the
// pauses the file holds. A player that cannot reach the sound server (while it restarts) is
// tried again a moment later, so the loop carries on across a restart; one the server wedged
// (started as PipeWire comes back from a freeze, it can hang there playing nothing) is replaced
// after 30 s: the clips are a few seconds long.
class PlayLoop {
 public:
  PlayLoop(const std::string& sink, const std::string& wav) {
    const std::string loop =
        "while :; do timeout 30 paplay --device=" + sink + " '" + wav + "' >/dev/null 2>&1 || sleep 0.2; done";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execlp("bash", "bash", "-c", loop.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~PlayLoop() { stop(); }
  PlayLoop(const PlayLoop&) = delete;
  PlayLoop& operator=(const PlayLoop&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The transcript lines of a session, each stamped with the session's clock (milliseconds since
// its start) the moment the pipeline sent it: a thread waits on the line channel, so a stamp is
// the line's own time, not the moment a poll happened to look.
class StampedLines {
 public:
  struct Line {
    std::uint64_t t_ms;
    transcription::streamer::TranscriptSegment segment;
  };
  StampedLines(std::shared_ptr<LineChannel> lines, app_core::live::SharedLive shared)
      : lines_(std::move(lines)), shared_(std::move(shared)) {
    thread_ = std::thread([this] {
      while (auto s = lines_->recv()) {
        const std::uint64_t t = shared_->now_ms();
        std::lock_guard<std::mutex> lk(m_);
        got_.push_back({t, std::move(*s)});
        cv_.notify_all();
      }
    });
  }
  ~StampedLines() {
    lines_->close();
    thread_.join();
  }
  StampedLines(const StampedLines&) = delete;
  StampedLines& operator=(const StampedLines&) = delete;

  // Waits up to `limit` for a line that `pred` accepts; the first such line.
  template <class Pred>
  std::optional<Line> wait_for(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_);
    std::optional<Line> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& l : got_) {
        if (pred(l)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits up to `limit` for a final line of `side` stamped at or after `from_ms`.
  bool wait_final(transcription::Source side, std::uint64_t from_ms, std::chrono::milliseconds limit) {
    return wait_for(
               [&](const Line& l) {
                 return l.segment.source == side && l.t_ms >= from_ms &&
                        l.segment.kind == transcription::streamer::SegmentKind::Final;
               },
               limit)
        .has_value();
  }
  std::vector<Line> all() {
    std::lock_guard<std::mutex> lk(m_);
    return got_;
  }
  // The final lines of `side` stamped at or after `from_ms`.
  std::size_t finals(transcription::Source side, std::uint64_t from_ms = 0) {
    std::lock_guard<std::mutex> lk(m_);
    std::size_t n = 0;
    for (const auto& l : got_) {
      n += (l.segment.source == side && l.t_ms >= from_ms &&
            l.segment.kind == transcription::streamer::SegmentKind::Final)
               ? 1
               : 0;
    }
    return n;
  }
  // Any line (interim or final) of `side` whose audio starts at or after `from_ms` on the
  // session's timeline. A line's stamp says when it was sent, not what it heard: the final of
  // speech that ended before `from_ms` can still be sent after it.
  std::size_t lines_heard_from(transcription::Source side, std::uint64_t from_ms) {
    std::lock_guard<std::mutex> lk(m_);
    std::size_t n = 0;
    for (const auto& l : got_) {
      n += (l.segment.source == side && l.segment.start_ms >= from_ms && !l.segment.text.empty()) ? 1 : 0;
    }
    return n;
  }
  std::string describe() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out;
    for (const auto& l : got_) {
      static const char* kinds[] = {"interim", "provisional", "final"};
      out += std::to_string(l.t_ms) + " ms " + std::string(transcription::source_line_text(l.segment.source)) + "#" +
             std::to_string(l.segment.id) + " " + kinds[static_cast<int>(l.segment.kind)] + " [" +
             std::to_string(l.segment.start_ms) + "-" + std::to_string(l.segment.end_ms) + " ms]: \"" + l.segment.text +
             "\"\n";
    }
    return out.empty() ? "(no lines)\n" : out;
  }

 private:
  std::shared_ptr<LineChannel> lines_;
  app_core::live::SharedLive shared_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Line> got_;
  std::thread thread_;
};

// A loopback relay in front of a server that can go silent, as a network or a service does when
// it drops out: while hung, whatever is on the way is lost and new connections are taken but
// never answered; such a connection stays dead afterwards (its client waits until it gives up),
// while connections made after the hang reach the server again.
class HangingRelay {
 public:
  explicit HangingRelay(int target_port) : target_(target_port) {
    listen_fd_ = test_support::listen_loopback(port_, 64);
    if (listen_fd_ >= 0) accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~HangingRelay() {
    stop_.store(true);
    if (accept_thread_.joinable()) accept_thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::lock_guard<std::mutex> lk(m_);
    for (auto& t : relays_) t.join();
  }
  HangingRelay(const HangingRelay&) = delete;
  HangingRelay& operator=(const HangingRelay&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_hung(bool hung) { hung_.store(hung); }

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
  void relay(int client) {
    int server = -1;
    bool lost = hung_.load();
    if (!lost) {
      server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(target_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        return;
      }
    }
    char buf[65536];
    while (!stop_.load()) {
      if (!lost && hung_.load()) {
        lost = true;  // the connection dies with the hang, whatever was on its way
        ::close(server);
        server = -1;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, lost ? 1 : 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < (lost ? 1 : 2) && !closed; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
        } else if (!lost && !hung_.load()) {
          const int to = i == 0 ? server : client;
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
            if (w <= 0) {
              closed = true;
              break;
            }
            off += w;
          }
        }
      }
      if (closed) break;
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  int target_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> hung_{false};
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex m_;
  std::vector<std::thread> relays_;
};

// Whether `text` holds `word` as a whole word.
inline bool has_word(const std::string& text, const std::string& word) {
  return (" " + text + " ").find(" " + word + " ") != std::string::npos;
}

// The first recorded event of `component` and `kind` at or after `from_ms`.
inline std::optional<app_core::live::PipelineEvent> first_event(const app_core::live::LivePipeline& p,
                                                                const std::string& component, const std::string& kind,
                                                                std::uint64_t from_ms = 0) {
  for (const auto& e : app_core::live::live_event_ring_snapshot(p)) {
    if (e.component == component && e.kind == kind && e.t_ms >= from_ms) return e;
  }
  return std::nullopt;
}

// The session's recorded events, for a failure message: a recogniser error shows there.
inline std::string describe_events(const app_core::live::LivePipeline& p) {
  std::string out = "events:\n";
  for (const auto& e : app_core::live::live_event_ring_snapshot(p)) {
    out += "  " + std::to_string(e.t_ms) + " ms " + e.component + " " + e.kind + ": " + e.detail + "\n";
  }
  return out;
}

// The level (RMS) of what a recording of `source` started now hears for `seconds`: what the
// server itself delivers, whatever the session does. 0 when nothing could be recorded.
inline double fresh_rms(const std::string& source, int seconds = 3) {
  // A short latency: parec otherwise holds about two seconds back, lost when it is stopped.
  const std::string out = command_output("timeout " + std::to_string(seconds) + " parec --latency-msec=50 -d " + source +
                                         " --format=float32le --rate=48000 --channels=1 2>/dev/null | sox -t raw -r 48000 "
                                         "-e float -b 32 -c 1 - -n stat 2>&1 | grep -E 'RMS +amplitude'");
  const auto colon = out.find(':');
  return colon == std::string::npos ? 0.0 : std::atof(out.c_str() + colon + 1);
}

// What the session's capture and the sound server look like, for a failing wait: the blocks
// each side took, how long the microphone has been digitally silent, and the server's streams.
inline std::string describe_capture(const app_core::live::LivePipeline& p) {
  const auto& sh = *p.shared;
  std::string out = "capture: system blocks " + std::to_string(sh.system_blocks.load()) + " (last at " +
                    std::to_string(sh.system_last_block_ms.load()) + " ms), mic blocks " +
                    std::to_string(sh.mic_blocks.load()) + " (last at " + std::to_string(sh.mic_last_block_ms.load()) +
                    " ms), mic silent for " + std::to_string(sh.mic_silent_ms.load()) + " ms, frames processed " +
                    std::to_string(sh.frames_processed.load()) + ", session at " + std::to_string(sh.now_ms()) +
                    " ms\n";
  out += "counters: stt errors " + std::to_string(sh.stt_errors.load()) + ", frames not delivered " +
         std::to_string(sh.frames_not_delivered.load()) + ", mic frames withheld " +
         std::to_string(sh.mic_frames_withheld.load()) + ", overflow samples " +
         std::to_string(sh.queue_overflow_samples.load()) + ", stream errors " + std::to_string(sh.stream_errors.load()) +
         ", glitches " + std::to_string(sh.stream_glitches.load()) + "\n";
  out += "clock: system underruns " + std::to_string(sh.system_underruns.load()) + ", gaps " +
         std::to_string(sh.system_gaps.load()) + " (" + std::to_string(sh.system_gap_samples.load()) +
         " samples), mic underruns " + std::to_string(sh.mic_underruns.load()) + "\n";
  for (std::size_t i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> lk(p.shared->worker_mutex[i]);
    const auto& slot = p.shared->workers[i];
    out += std::string(i == 0 ? "system" : "mic") + " worker " + std::to_string(slot.generation);
    if (slot.status) {
      const auto& st = *slot.status;
      out += ": frames sent " + std::to_string(st.frames_sent.load()) + ", taken " + std::to_string(st.frames_taken.load()) +
             ", decodes " + std::to_string(st.decodes.load()) + ", lines " + std::to_string(st.lines_sent.load()) +
             ", request out since " + std::to_string(st.decode_started_ms.load()) + ", running " +
             std::to_string(st.running.load());
    }
    out += "\n";
  }
  // What the server delivers to a recording started now, beside the session's own.
  for (const char* source : {"virt_mic", "virt_speaker.monitor"}) {
    out += std::string("a fresh 3 s recording of ") + source + " hears RMS " + std::to_string(fresh_rms(source, 3)) + "\n";
  }
  out += "sources:\n" + command_output("pactl list short sources 2>&1");
  out += "sinks:\n" + command_output("pactl list short sinks 2>&1");
  out += "recordings:\n" + command_output("pactl list source-outputs 2>&1 | grep -E '^Source Output|Source:|Corked|Mute|node.name|media.name'");
  out += "players:\n" + command_output("pactl list sink-inputs 2>&1 | grep -E '^Sink Input|Sink:|Corked|Mute|media.name'");
  return out;
}

// The transcript as it is shown: per source ("system" / "mic"), each line (id) with its latest
// text. Lines of several pipelines run one after the other are told apart by session.
class Transcript {
 public:
  void collect(const transcription::streamer::TranscriptSegment& s) {
    auto& lines = shown_[std::string(transcription::source_line_text(s.source))];
    if (s.text.empty()) {
      lines.erase({session_, s.id});  // withdrawn: the line is gone from the screen
    } else {
      lines[{session_, s.id}] = s.text;
    }
  }
  // Lines from now on come from a new pipeline, whose line ids start again.
  void next_session() { ++session_; }
  // Takes lines from the channel for `limit`, or until `done()` holds.
  template <class Done>
  void pump(LineChannel& lines, std::chrono::milliseconds limit, Done done) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !done()) {
      if (auto s = lines.recv_for(100ms)) collect(*s);
    }
  }
  void pump(LineChannel& lines, std::chrono::milliseconds limit) {
    pump(lines, limit, [] { return false; });
  }
  void drain(LineChannel& lines) {
    while (auto s = lines.try_recv()) collect(*s);
  }
  std::vector<std::string> texts(const std::string& src) const {
    std::vector<std::string> v;
    if (auto it = shown_.find(src); it != shown_.end()) {
      for (const auto& [id, text] : it->second) v.push_back(text);
    }
    return v;
  }
  // The texts of `src` shown by the latest pipeline only.
  std::vector<std::string> session_texts(const std::string& src) const {
    std::vector<std::string> v;
    if (auto it = shown_.find(src); it != shown_.end()) {
      for (const auto& [id, text] : it->second) {
        if (id.first == session_) v.push_back(text);
      }
    }
    return v;
  }
  bool any_contains(const std::string& src, const std::string& words) const {
    for (const auto& t : texts(src)) {
      if (t.find(words) != std::string::npos) return true;
    }
    return false;
  }
  // The lines of `src` holding any of `words` (whole words).
  std::vector<std::string> lines_with_any(const std::string& src, const std::vector<std::string>& words) const {
    std::vector<std::string> hits;
    for (const auto& t : texts(src)) {
      const std::string padded = " " + t + " ";
      for (const auto& w : words) {
        if (padded.find(" " + w + " ") != std::string::npos) {
          hits.push_back(t);
          break;
        }
      }
    }
    return hits;
  }
  bool empty(const std::string& src) const { return texts(src).empty(); }
  std::string describe() const {
    std::string out;
    for (const auto& [src, lines] : shown_) {
      for (const auto& [id, text] : lines) {
        out += src + "#" + std::to_string(id.first) + "." + std::to_string(id.second) + ": \"" + text + "\"\n";
      }
    }
    return out.empty() ? "(no lines)\n" : out;
  }

 private:
  std::map<std::string, std::map<std::pair<int, std::uint64_t>, std::string>> shown_;
  int session_ = 0;
};

// A room in which the microphone hears the speakers: what the speakers play comes back into the
// microphone feed delayed and attenuated (a loopback from the speakers' monitor into mic_feed
// with its own volume). Unloaded when the object goes, whatever the test's outcome.
class RoomEcho {
 public:
  // latency_ms: the loopback's target latency; gain: linear factor on the echo.
  RoomEcho(int latency_ms, double gain) {
    std::string out = command_output("pactl load-module module-loopback source=virt_speaker.monitor sink=mic_feed "
                                     "source_dont_move=true sink_dont_move=true adjust_time=0 latency_msec=" +
                                     std::to_string(latency_ms) + " 2>&1");
    try {
      module_ = std::stoi(out);
    } catch (...) {
      error_ = "module-loopback could not be loaded: " + out;
      return;
    }
    // The loopback's sink input shows up once its streams run.
    auto end = std::chrono::steady_clock::now() + 60s;  // a hang guard
    int input = -1;
    while (input < 0 && std::chrono::steady_clock::now() < end) {
      auto list = nlohmann::json::parse(command_output("pactl -f json list sink-inputs"), nullptr, false);
      if (list.is_array()) {
        for (const auto& si : list) {
          // PipeWire's server writes null where PulseAudio leaves the module out.
          const auto owner = si.find("owner_module");
          if (owner != si.end() && owner->is_string() && owner->get<std::string>() == std::to_string(module_)) {
            input = si.value("index", -1);
          }
        }
      }
      if (input < 0) std::this_thread::sleep_for(50ms);
    }
    if (input < 0) {
      error_ = "the loopback's sink input did not appear";
      return;
    }
    char factor[32];
    std::snprintf(factor, sizeof factor, "%.3f", gain);
    if (std::system(("pactl set-sink-input-volume " + std::to_string(input) + " " + factor).c_str()) != 0) {
      error_ = "the echo's volume could not be set";
    }
  }
  ~RoomEcho() {
    if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_)).c_str());
  }
  RoomEcho(const RoomEcho&) = delete;
  RoomEcho& operator=(const RoomEcho&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  int module_ = -1;
  std::string error_;
};

// Waits until the side's recogniser worker has taken `frames` frames more than it had been sent
// when called, with no request in flight: whatever the audio sent until then could give (a
// line of speech that ended by then, or of speech that should not be there) has been sent.
inline bool settle(const app_core::live::LivePipeline& p, transcription::Source side, std::uint64_t frames = 100,
                   std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  app_core::live::LiveShared& sh = *p.shared;
  const auto i = static_cast<std::size_t>(side);
  const auto status = [&] {
    std::lock_guard<std::mutex> lk(sh.worker_mutex[i]);
    return sh.workers[i].status;
  };
  const std::uint64_t until = status()->frames_sent.load() + frames;
  return test_support::wait_until(
      [&] {
        const auto st = status();
        return st->frames_taken.load() >= until && st->decode_started_ms.load() == 0;
      },
      limit);
}

// Waits until the pipeline has processed its audio up to `ms` past the session's moment `at_ms`
// (10 ms a frame, from the worker's start): what played before `at_ms` has reached the gate and
// the recognisers, however far a starved worker lagged behind.
inline bool processed_past(const app_core::live::LiveShared& sh, std::uint64_t at_ms, std::uint64_t ms,
                           std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  return test_support::wait_until([&] { return sh.frames_processed.load() * 10 >= at_ms + ms; }, limit);
}

// The pipeline's events of `component` and `kind` recorded at or after `from_ms`.
inline std::size_t count_events(const app_core::live::LivePipeline& p, const std::string& component,
                                const std::string& kind, std::uint64_t from_ms = 0) {
  std::size_t n = 0;
  for (const auto& e : app_core::live::live_event_ring_snapshot(p)) {
    n += (e.component == component && e.kind == kind && e.t_ms >= from_ms) ? 1 : 0;
  }
  return n;
}

// The notice of `key` as the pipeline holds it (expired or not: only a summary drops expired
// notices), with the time it was set given its lifetime.
struct HeldNotice {
  std::string text;
  std::uint8_t severity = 0;
  std::optional<std::uint64_t> set_ms;
};
inline std::optional<HeldNotice> held_notice(app_core::live::LiveShared& sh, const std::string& key,
                                             std::uint64_t lifetime_ms = 0) {
  std::lock_guard<std::mutex> lk(sh.notices_mutex);
  for (const auto& n : sh.notices) {
    if (n.key != key) continue;
    HeldNotice h{n.text, n.severity, std::nullopt};
    if (n.expires_ms && lifetime_ms) h.set_ms = *n.expires_ms - lifetime_ms;
    return h;
  }
  return std::nullopt;
}
// A clip played into one side (the speakers: the other side; the microphone feed: you), stamped
// with the session's clock as its player starts.
struct Played {
  transcription::Source side;
  std::uint64_t at_ms;
};

// The final lines with text of a session whose speech starts at `from_ms` or later (a sound server
// that clicks as its streams start can make a line before anything is played), marks of speech not
// transcribed aside.
inline std::vector<transcription::streamer::TranscriptSegment> final_lines(StampedLines& stamped,
                                                                          std::uint64_t from_ms = 0) {
  std::vector<transcription::streamer::TranscriptSegment> out;
  for (const auto& l : stamped.all()) {
    if (l.segment.kind == transcription::streamer::SegmentKind::Final && !l.segment.text.empty() &&
        !l.segment.untranscribed && l.segment.start_ms >= from_ms) {
      out.push_back(l.segment);
    }
  }
  return out;
}
inline std::size_t final_count(StampedLines& stamped, std::uint64_t from_ms = 0) {
  return final_lines(stamped, from_ms).size();
}
// The marks of speech not transcribed, as last sent (text and kind of their latest segment).
inline std::vector<transcription::streamer::TranscriptSegment> marks(StampedLines& stamped) {
  std::map<std::pair<transcription::Source, std::uint64_t>, transcription::streamer::TranscriptSegment> latest;
  for (const auto& l : stamped.all()) {
    if (l.segment.untranscribed) latest[{l.segment.source, l.segment.id}] = l.segment;
  }
  std::vector<transcription::streamer::TranscriptSegment> out;
  for (auto& [key, seg] : latest) out.push_back(seg);
  return out;
}

// Where a clip's lines start: from 0.5 s before its player started to 3 s after (a player starts
// and plays late on a busy machine; the next clip of a side is 5 s later).
inline bool line_of_clip(const transcription::streamer::TranscriptSegment& line, const Played& clip) {
  const double d = static_cast<double>(line.start_ms) - static_cast<double>(clip.at_ms);
  // A clip is stamped as its player is started; a starved machine has started one 3.5 s late.
  // Clips of one side are 5 s apart, so a line still belongs to one clip at most.
  return line.source == clip.side && d >= -500.0 && d <= 4000.0;
}

// Every clip has a final line of its side where it was played.
inline bool every_clip_heard(const std::vector<Played>& clips, StampedLines& stamped, std::uint64_t from_ms = 0) {
  const auto finals = final_lines(stamped, from_ms);
  for (const auto& c : clips) {
    if (std::none_of(finals.begin(), finals.end(), [&](const auto& f) { return line_of_clip(f, c); })) return false;
  }
  return true;
}

// Every clip's speech is transcribed once, where it was played, and nothing else is a line. A clip
// has one line, or (where a starved player broke it with a pause) lines one after the other; lines
// over the same stretch of a clip would be its speech transcribed twice.
inline void expect_one_line_per_clip(const std::vector<Played>& clips, StampedLines& stamped,
                                     const std::string& context, std::uint64_t from_ms = 0) {
  const auto finals = final_lines(stamped, from_ms);
  for (const auto& f : finals) {
    EXPECT_TRUE(std::any_of(clips.begin(), clips.end(), [&](const Played& c) { return line_of_clip(f, c); }))
        << "a line at " << f.start_ms << " ms is of no clip\n"
        << stamped.describe() << context;
  }
  for (const auto& c : clips) {
    std::vector<transcription::streamer::TranscriptSegment> of_clip;
    for (const auto& f : finals) {
      if (line_of_clip(f, c)) of_clip.push_back(f);
    }
    const char* side = c.side == transcription::Source::System ? "other side" : "you";
    EXPECT_FALSE(of_clip.empty()) << side << ", played at " << c.at_ms << " ms, has no line\n"
                                  << stamped.describe() << context;
    std::sort(of_clip.begin(), of_clip.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
    for (std::size_t k = 1; k < of_clip.size(); ++k) {
      EXPECT_LE(of_clip[k - 1].end_ms, of_clip[k].start_ms)
          << side << ", played at " << c.at_ms << " ms: two lines over the same speech\n"
          << stamped.describe() << context;
    }
  }
}

// The clips' stamps, for a failing wait.
inline std::string describe_clips(const std::vector<Played>& clips) {
  std::string out = "clips played at:";
  for (const auto& c : clips) {
    out += std::string(" ") + (c.side == transcription::Source::System ? "system " : "mic ") + std::to_string(c.at_ms);
  }
  return out + " ms\n";
}

// Waits until every clip has a final line from `from_ms` on, then until both sides have settled;
// a failure says what was heard, played, told and captured.
inline ::testing::AssertionResult every_clip_heard_and_settled(const app_core::live::LivePipeline& p,
                                                               const std::vector<Played>& clips,
                                                               StampedLines& stamped, std::uint64_t from_ms) {
  if (!test_support::wait_until([&] { return every_clip_heard(clips, stamped, from_ms); }, std::chrono::seconds(300))) {
    return ::testing::AssertionFailure() << "a clip has no line\n"
                                         << stamped.describe() << describe_clips(clips) << describe_events(p)
                                         << describe_capture(p);
  }
  for (auto side : {transcription::Source::System, transcription::Source::Mic}) {
    if (!settle(p, side)) return ::testing::AssertionFailure() << "the session did not settle\n" << describe_capture(p);
  }
  return ::testing::AssertionSuccess();
}

// For the tests of a failing speech service, played clips on a busy machine. Such a machine now
// and then holds a side's audio back for longer than the clock's 80 ms, and the clock gives out
// silence for what is due: a clip comes out in pieces, some too short to be speech, and its line
// is missing for a reason that is not the speech service's. Held-back audio keeps its recording
// times, so these tests give the clock two seconds to wait for it (the clock's own tests judge
// its 80 ms).
inline app_core::live::LiveConfig with_patient_clock(app_core::live::LiveConfig cfg) {
  cfg.align_latency_ms = 2000.0;
  return cfg;
}

// Clips alternate between the sides, one every 2.5 s from 3 s in (past the microphone's start-up
// skip), at least 2.5 s after the one before (`between` may take long) and never before the one
// before has ended (a starved machine starts a player late, and clips of the two sides over each
// other are double talk, which the microphone's gate holds back), `count` a side, each stamped
// with the session's clock as its player starts; `between` runs after each clip is started.
template <class Between>
std::vector<Played> play_clips(app_core::live::LiveShared& sh, const std::string& wav, int count, Between between) {
  std::vector<Played> out;
  std::uint64_t previous_ended = 0;
  for (int i = 0; i < 2 * count; ++i) {
    const std::uint64_t due = std::max<std::uint64_t>(
        {3000 + 2500 * static_cast<std::uint64_t>(i), out.empty() ? 0 : out.back().at_ms + 2500, previous_ended + 300});
    test_support::wait_until([&] { return sh.now_ms() >= due; }, 120s);  // the schedule, not a wait for the system
    const transcription::Source side = i % 2 ? transcription::Source::Mic : transcription::Source::System;
    const std::uint64_t at = sh.now_ms();
    const pid_t player = play_async(side == transcription::Source::System ? "virt_speaker" : "mic_feed", wav);
    out.push_back({side, at});
    between(i);
    // Reaped here, so the fixture has nothing left to stop.
    test_support::wait_player(player);
    previous_ended = sh.now_ms();
  }
  return out;
}

class LivePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "no sound server: run under tools/dev/with-services.sh";
    dir_ = std::filesystem::temp_directory_path() / ("vq-live-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // An idle null sink's monitor delivers nothing, while a real microphone and real speakers
    // always deliver (and never digital silence): keep both sinks busy with faint noise.
    const std::string quiet = (dir_ / "quiet.wav").string();
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 " + quiet + " synth 600 whitenoise vol 0.002").c_str()), 0);
    play_quiet();
  }
  // Faint noise into the speakers and the microphone feed (again after a sound-server restart,
  // which ends every player), or into another sink of the test's own.
  void play_quiet() {
    for (const char* sink : {"virt_speaker", "mic_feed"}) play_quiet_into(sink);
  }
  void play_quiet_into(const std::string& sink) { players_.push_back(play_async(sink, (dir_ / "quiet.wav").string(), test_support::Buffer::Short)); }
  void TearDown() override {
    for (pid_t pid : players_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    whisper_.reset();
    sphinx_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The PocketSphinx recogniser, for the tests whose words matter.
  void start_sphinx() {
    const std::string stt = VQ_STT_DIR;
    std::vector<std::string> args = {"--jsgf", stt + "/meeting.gram"};
    // VQ_STT_SAVE_DIR keeps what the recogniser was sent, to look into a failing run.
    if (const char* keep = std::getenv("VQ_STT_SAVE_DIR")) args.insert(args.end(), {"--save-dir", keep});
    // PocketSphinx loads its model first: slow on a busy machine, so it is given long.
    sphinx_ = std::make_unique<test_support::SpeechStandIn>(stt + "/sphinx_whisper_server.py", args,
                                                            std::chrono::seconds(120));
    ASSERT_TRUE(sphinx_->listening()) << "the PocketSphinx recogniser did not start";
    stt_url_ = sphinx_->url();
  }
  // whisper-server with the fixed-sentence model (VQ_WHISPER_SERVER, VQ_WHISPER_MODEL), for the
  // tests whose point is capture and recovery; the test skips without them. `port`: started again
  // where an earlier one (now gone) listened.
  static bool whisper_available() { return test_support::real_whisper_files().has_value(); }
  void start_whisper(int port = 0) {
    auto files = test_support::real_whisper_files();
    ASSERT_TRUE(files) << test_support::kRealWhisperSkip;
    whisper_.reset();
    whisper_ = std::make_unique<test_support::RealWhisperServer>(*files, std::chrono::seconds(120), port);
    ASSERT_TRUE(whisper_->listening()) << "whisper-server did not start";
    stt_url_ = whisper_->url();
  }
  // Every utterance the whisper-server recogniser hears comes back as this sentence.
  static bool whisper_line(const std::string& text) { return text == test_support::kWhisperSentence; }

  // espeak-ng speaking `text`, led by `lead_s` seconds of silence (as a stream starts in a call).
  std::string speech(const std::string& name, const std::string& text, double lead_s = 1.5) {
    std::string path = (dir_ / (name + ".wav")).string();
    std::string raw = (dir_ / (name + "-raw.wav")).string();
    EXPECT_EQ(std::system(("espeak-ng -w " + raw + " \"" + text + "\"").c_str()), 0);
    EXPECT_EQ(std::system(("sox " + raw + " " + path + " pad " + std::to_string(lead_s) + " 0").c_str()), 0);
    return path;
  }

  // A turn of speech for a player that loops: a little lead, `text`, then a pause of `pause_s`,
  // all over the faint noise a real line carries. (Players start a moment apart after a sound
  // server restart: without its own noise the turn could begin on digital silence, which the
  // recogniser's normalisation takes badly.)
  std::string turn(const std::string& name, const std::string& text, double pause_s) {
    const std::string spoken = speech(name + "-spoken", text, 0.3);
    const std::string padded = (dir_ / (name + "-padded.wav")).string();
    const std::string noise = (dir_ / (name + "-noise.wav")).string();
    const std::string out = (dir_ / (name + ".wav")).string();
    EXPECT_EQ(std::system(("sox " + spoken + " " + padded + " pad 0 " + std::to_string(pause_s)).c_str()), 0);
    EXPECT_EQ(std::system(("sox -n -r 22050 -c 1 " + noise + " synth " + std::to_string(wav_seconds(padded)) +
                           " whitenoise vol 0.002")
                              .c_str()),
              0);
    EXPECT_EQ(std::system(("sox -m -v 1 " + padded + " -v 1 " + noise + " " + out).c_str()), 0);
    return out;
  }

  // The live configuration on the virtual devices with the recogniser the test started.
  LiveConfig live_config() const {
    LiveConfig cfg = app_core::live::default_live_config();
    cfg.output_device = "pulse:virt_speaker";
    cfg.input_device = "pulse:virt_mic";
    cfg.transcriber_factory = transcription::make_whisper_factory(stt_url_, "en");
    return cfg;
  }
  int stt_port() const { return sphinx_ ? sphinx_->port() : whisper_ ? whisper_->port() : 0; }

  std::filesystem::path dir_;
  std::string stt_url_;
  std::unique_ptr<test_support::SpeechStandIn> sphinx_;
  std::unique_ptr<test_support::RealWhisperServer> whisper_;
  std::vector<pid_t> players_;
};

}  // namespace live_pulse
