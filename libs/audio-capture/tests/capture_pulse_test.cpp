// The PulseAudio backend against the real server of tools/dev/with-services.sh: sink
// virt_speaker (the speakers; its monitor is the loopback), sink mic_feed whose remapped
// source virt_mic is the microphone.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "audio_capture/devices.h"
#include "test_support/players.h"
#include "test_support/processes.h"
#include "test_support/sound_server.h"
#include "test_support/temp_dir.h"

using namespace audio_capture;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class Pulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_FAIL() << "no PulseAudio server: run under tools/dev/with-services.sh";
    }
    dir_ = temp_.emplace("vq-capture").path();
    // A 1.5 s tone at half scale.
    std::system(("sox -n -r 48000 -c 1 -b 16 " + (dir_ / "tone.wav").string() + " synth 1.5 sine 440 vol 0.5").c_str());
    // An idle null sink's monitor delivers nothing and may miss the start of the next playback,
    // while real devices always deliver: keep both sinks busy with faint noise.
    const std::string noise = (dir_ / "noise.wav").string();
    std::system(("sox -n -r 48000 -c 1 " + noise + " synth 120 whitenoise vol 0.002").c_str());
    for (const char* sink : {"virt_speaker", "mic_feed"}) players_.push_back(test_support::play_async(sink, noise, test_support::Buffer::Short));
    std::this_thread::sleep_for(300ms);
  }
  static void TearDownTestSuite() {
    for (pid_t pid : players_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    players_.clear();
    temp_.reset();
  }

  static std::string tone() { return (dir_ / "tone.wav").string(); }

  // Plays the tone on a sink in the background; joined by the caller.
  static std::thread play(const std::string& sink) {
    return std::thread([sink] { test_support::play(sink, tone()); });
  }

  // Peak of everything a stream delivers within `span`.
  static float peak_over(CaptureStream& s, std::chrono::milliseconds span, std::size_t* blocks = nullptr,
                         std::size_t* max_frames = nullptr) {
    float peak = 0;
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      while (auto b = s.try_next_block()) {
        if (blocks) ++*blocks;
        std::size_t frames = b->samples.size() / s.format().channels;
        if (max_frames) *max_frames = std::max(*max_frames, frames);
        for (float v : b->samples) peak = std::max(peak, std::fabs(v));
      }
      std::this_thread::sleep_for(5ms);
    }
    return peak;
  }

  static inline std::optional<test_support::TempDir> temp_;
  static inline std::filesystem::path dir_;
  static inline std::vector<pid_t> players_;
  std::shared_ptr<platform::audio::Facility> facility = platform::audio::make_pulse_facility("Velquin test");
  FacilityBackend backend{facility};
};

}  // namespace

TEST_F(Pulse, ListsSinksAsOutputsAndMicrophonesAsInputs) {
  auto list = backend.list_devices();
  ASSERT_TRUE(list.ok()) << list.error();
  const auto& d = list.value();
  auto find = [&](const std::string& id) -> const DeviceInfo* {
    for (const auto& x : d) if (x.id == id) return &x;
    return nullptr;
  };
  const DeviceInfo* spk = find("pulse:virt_speaker");
  const DeviceInfo* mic = find("pulse:virt_mic");
  ASSERT_NE(spk, nullptr);
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(spk->kind, DeviceKind::Output);
  EXPECT_EQ(mic->kind, DeviceKind::Input);
  ASSERT_TRUE(spk->format.has_value());
  EXPECT_GT(spk->format->sample_rate, 0u);
  EXPECT_FALSE(spk->name.empty());
  // Monitors are loopbacks of outputs, never microphones.
  for (const auto& x : d) EXPECT_EQ(x.id.find(".monitor"), std::string::npos) << x.id;
  // Outputs first, then inputs.
  bool seen_input = false;
  for (const auto& x : d) {
    if (x.kind == DeviceKind::Input) seen_input = true;
    else EXPECT_FALSE(seen_input) << x.id;
  }
  // Defaults follow the server.
  std::string def_sink = run("pactl get-default-sink"), def_source = run("pactl get-default-source");
  for (const auto& x : d) {
    std::string name = x.id.substr(6);
    EXPECT_EQ(x.is_default, name == (x.kind == DeviceKind::Output ? def_sink : def_source)) << x.id;
  }
}

TEST_F(Pulse, OpenErrors) {
  struct Case {
    std::string id;
    DeviceKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"pulse:nothing_here", DeviceKind::Output, "audio backend error: device not found: pulse:nothing_here"},
      {"pulse:virt_speaker.monitor", DeviceKind::Input, "audio backend error: device not found: pulse:virt_speaker.monitor"},
      {"pulse:virt_mic", DeviceKind::Output, "audio backend error: Device does not support output"},
      {"pulse:virt_speaker", DeviceKind::Input, "audio backend error: Device does not support input"},
      {"virt_speaker", DeviceKind::Output, "audio backend error: device id \"virt_speaker\" is not in the \"host:device_id\" format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = backend.open_stream(c.id, c.kind);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Pulse, LoopbackAndMicrophoneRecordWhatIsPlayedInSmallBlocks) {
  struct Case {
    std::string id;
    DeviceKind kind;
    std::string play_sink;
  };
  const Case cases[] = {{"pulse:virt_speaker", DeviceKind::Output, "virt_speaker"},
                        {"pulse:virt_mic", DeviceKind::Input, "mic_feed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto s = backend.open_stream(c.id, c.kind);
    ASSERT_TRUE(s.ok()) << s.error();
    auto& stream = *s.value();
    EXPECT_LT(peak_over(stream, 300ms), 0.01f);  // silence before anything plays
    // Record for as long as the player runs (a loaded machine may take a while to start it).
    std::atomic<bool> played{false};
    std::thread player([&] {
      play(c.play_sink).join();
      played = true;
    });
    std::size_t blocks = 0, max_frames = 0;
    float peak = 0;
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!played && std::chrono::steady_clock::now() < give_up)
      peak = std::max(peak, peak_over(stream, 100ms, &blocks, &max_frames));
    peak = std::max(peak, peak_over(stream, 300ms, &blocks, &max_frames));
    player.join();
    EXPECT_GT(peak, 0.2f);
    EXPECT_LT(peak, 1.0f);
    EXPECT_GT(blocks, 20u);
    // About 10 ms per block: never a burst that would upset the 80 ms frame clock.
    EXPECT_LE(max_frames, stream.format().sample_rate * 40 / 1000);
    EXPECT_EQ(stream.dropped_count(), 0u);
  }
}

// The tests' clips reach the sound server whole however busy the machine: a player that gets
// almost no processor (the lowest priority, on one processor with four busy threads) still
// plays its tone without a break, as the live tests' clips must be heard.
TEST_F(Pulse, AStarvedPlayerPlaysItsToneWithoutABreak) {
  // On PipeWire a loaded machine still broke the tone now and then (19 short breaks against 715
  // with the short buffer, in a run beside the other lanes): whether its PulseAudio server takes
  // a clip in smaller pieces or its graph, without real-time priority here, falls behind is not
  // known. The players' buffer is judged on PulseAudio.
  if (run("pactl info 2>/dev/null").find("on PipeWire") != std::string::npos) {
    GTEST_SKIP() << "judged on PulseAudio: on PipeWire a loaded machine breaks the tone whatever the player's buffer";
  }
  auto s = backend.open_stream("pulse:virt_speaker", DeviceKind::Output);
  ASSERT_TRUE(s.ok()) << s.error();
  auto& stream = *s.value();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  // The busy threads at the ordinary priority at most (a test run may have raised this one's):
  // the player then gets a few thousandths of the processor, not so little that it takes minutes
  // to start.
  const int ordinary = std::max(getpriority(PRIO_PROCESS, 0), 0);
  for (int k = 0; k < 4; ++k) {
    busy.emplace_back([&] {
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      setpriority(PRIO_PROCESS, 0, ordinary);
      while (!done) {
      }
    });
  }
  // The player inherits this thread's processor and priority.
  std::thread player([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    setpriority(PRIO_PROCESS, 0, 19);
    test_support::play("virt_speaker", tone());
    done = true;
  });
  // Loud or quiet, 10 ms at a time, for as long as the player runs.
  const unsigned rate = stream.format().sample_rate, channels = stream.format().channels;
  std::vector<bool> loud;
  float window_peak = 0;
  std::size_t in_window = 0;
  const auto take = [&] {
    while (auto b = stream.try_next_block()) {
      for (std::size_t i = 0; i < b->samples.size(); i += channels) {
        window_peak = std::max(window_peak, std::fabs(b->samples[i]));
        if (++in_window == rate / 100) {
          loud.push_back(window_peak > 0.1f);
          window_peak = 0;
          in_window = 0;
        }
      }
    }
  };
  while (!done) {
    take();
    std::this_thread::sleep_for(5ms);
  }
  player.join();
  for (auto& t : busy) t.join();
  for (const auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
    take();
    std::this_thread::sleep_for(5ms);
  }
  const auto first = std::find(loud.begin(), loud.end(), true);
  ASSERT_NE(first, loud.end()) << "the tone was not heard";
  const auto last = std::find(loud.rbegin(), loud.rend(), true).base();
  const auto breaks = std::count(first, last, false);
  EXPECT_EQ(breaks, 0) << "the 1.5 s tone was heard over " << (last - first) * 10 << " ms with " << breaks
                       << " quiet 10 ms stretches";
  EXPECT_LE(last - first, 151);
}

// A recording stays on the device it names, whatever the desktop and the sound server do: new
// default devices leave it where it is, and an output that goes ends its loopback recording
// rather than letting the server move it onto another source (the default microphone, as both
// servers would). The server's own list of this process's recordings shows where each records.
TEST_F(Pulse, ARecordingStaysOnTheDeviceItNamesAndEndsWhenThatDeviceGoes) {
  test_support::RestoreDefaultDevices restore;
  test_support::NullSink pinned("vq_pinned_out", "PinnedOut");
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  auto out = backend.open_stream("pulse:vq_pinned_out", DeviceKind::Output);
  ASSERT_TRUE(out.ok()) << out.error();
  auto mic = backend.open_stream("pulse:virt_mic", DeviceKind::Input);
  ASSERT_TRUE(mic.ok()) << mic.error();
  const auto sorted_sources = [] {
    auto v = test_support::recorded_sources();
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted_sources(), (std::vector<std::string>{"virt_mic", "vq_pinned_out.monitor"}));

  // The desktop makes other devices the defaults. A recording that follows the default (a
  // parecord told no device) shows when the server has acted on it.
  test_support::NullSink other("vq_other_out", "OtherOut");
  test_support::RemapMicrophone other_mic("vq_other_mic", "OtherMic", "vq_other_out");
  ASSERT_TRUE(other.ok() && other_mic.ok()) << other.error() << other_mic.error();
  const pid_t follower = ::fork();
  if (follower == 0) {
    ::execlp("parecord", "parecord", "/dev/null", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::recorded_sources(follower) == std::vector<std::string>{"virt_mic"}; }));
  ASSERT_TRUE(other.make_default() && other_mic.make_default());
  const bool followed = test_support::wait_until(
      [&] { return test_support::recorded_sources(follower) == std::vector<std::string>{"vq_other_mic"}; });
  ::kill(follower, SIGTERM);
  ::waitpid(follower, nullptr, 0);
  ASSERT_TRUE(followed) << "the server did not move the recording that follows the default";
  EXPECT_EQ(sorted_sources(), (std::vector<std::string>{"virt_mic", "vq_pinned_out.monitor"}));
  EXPECT_FALSE(out.value()->ended());
  EXPECT_FALSE(mic.value()->ended());

  // The pinned output goes: its recording ends, and records nothing else.
  pinned.unload();
  ASSERT_TRUE(test_support::wait_until([&] { return out.value()->ended().has_value(); }))
      << testing::PrintToString(test_support::recorded_sources());
  EXPECT_EQ(out.value()->ended()->cause, platform::audio::EndCause::Ended) << out.value()->ended()->reason;
  EXPECT_EQ(test_support::recorded_sources(), std::vector<std::string>{"virt_mic"});
  while (out.value()->try_next_block()) {
  }
  EXPECT_FALSE(mic.value()->ended());
}

// The server's stand-in output ("auto_null", "Dummy Output", put in place by both servers
// while they have no real one) is marked as such; real outputs are not.
TEST_F(Pulse, TheServersPlaceholderOutputIsMarked) {
  test_support::NullSink dummy("auto_null", "DummyOutput");
  ASSERT_TRUE(dummy.ok()) << dummy.error();
  auto list = backend.list_devices();
  ASSERT_TRUE(list.ok()) << list.error();
  std::map<std::string, bool> placeholder;
  for (const auto& d : list.value()) placeholder[d.id] = d.placeholder;
  EXPECT_EQ(placeholder["pulse:auto_null"], true);
  EXPECT_EQ(placeholder["pulse:virt_speaker"], false);
  EXPECT_EQ(placeholder["pulse:virt_mic"], false);
  EXPECT_EQ(placeholder.count("pulse:auto_null.monitor"), 0u);
}

TEST_F(Pulse, OutputPeakComesFromItsOwnMeter) {
  // No loopback stream is open: the meter works on its own.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  std::optional<float> idle;
  while (std::chrono::steady_clock::now() < deadline) {
    idle = backend.output_peak("pulse:virt_speaker");
    if (idle) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(idle.has_value()) << "the meter never reported";
  EXPECT_LT(*idle, 0.01f);
  // Read for as long as the tone plays (a loaded machine may take a while to start the player):
  // its level stands for a second and a half, so a reading every 20 ms cannot miss it.
  std::atomic<bool> played{false};
  std::thread player([&] {
    play("virt_speaker").join();
    played = true;
  });
  float loud = 0;
  deadline = std::chrono::steady_clock::now() + 20s;
  while (!played && loud <= 0.2f && std::chrono::steady_clock::now() < deadline) {
    loud = std::max(loud, backend.output_peak("pulse:virt_speaker").value_or(0.0f));
    std::this_thread::sleep_for(20ms);
  }
  player.join();
  EXPECT_GT(loud, 0.2f);
  EXPECT_FALSE(backend.output_peak("pulse:nothing_here").has_value());
}

TEST_F(Pulse, ListsApplicationCaptureStreamsButNotModuleOwnedOnes) {
  auto s = backend.open_stream("pulse:virt_mic", DeviceKind::Input);
  ASSERT_TRUE(s.ok()) << s.error();
  auto sessions = facility->list_capture_sessions();
  ASSERT_TRUE(sessions.ok()) << sessions.error();
  bool ours = false;
  for (const auto& x : sessions.value()) {
    EXPECT_FALSE(x.application_name.empty());  // the remap source's own stream is not listed
    if (x.application_name == "Velquin test" && x.process_id == static_cast<std::uint32_t>(getpid())) {
      ours = true;
      EXPECT_EQ(x.source_name, "virt_mic");
      EXPECT_FALSE(x.process_binary.empty());
    }
  }
  EXPECT_TRUE(ours);
}

TEST_F(Pulse, NoServerIsAClearError) {
  std::string old = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  auto none = std::make_shared<FacilityBackend>(platform::audio::make_pulse_facility("Velquin test"));
  auto r = none->list_devices();
  if (old.empty()) unsetenv("PULSE_SERVER");
  else setenv("PULSE_SERVER", old.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("audio backend error: cannot connect to PulseAudio: ", 0), 0u) << r.error();
}
