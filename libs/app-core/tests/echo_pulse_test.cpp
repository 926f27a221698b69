// The live pipeline in a room where the microphone hears the speakers, on the real PulseAudio
// server of tools/dev/with-services.sh with the PocketSphinx recogniser: what the speakers play
// comes back into the microphone delayed and attenuated, and the engine has to remove it, so
// the other side is transcribed once, as the other side, and never again as the user, while
// the user's own words still come through when both talk at once.
//
// The microphone gate alone keeps much of the echo out while the system audio plays, so the
// canceller's own work is shown with the gate off, next to the same room without the canceller
// (where the echo must come back as the user, or the room proves nothing).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iostream>

#include "app_core/audio_worker.h"
#include "audio_processing/kalmet_engine.h"
#include "live_pulse_support.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;
using live_pulse::RoomEcho;
using live_pulse::Transcript;

namespace {

namespace ap = audio_processing;

// The room: the loopback's latency adds to the capture paths' own, and the echo comes back about
// 9 dB below what the speakers play, as from a laptop's speakers into its microphone.
constexpr int kRoomLatencyMs = 100;
constexpr double kRoomGain = 0.35;

// Words only the other side says in these tests; none of them may show up as the user.
const char* const kFarPassage = "what is the budget for next quarter the deadline is friday what is the timeline";
const std::vector<std::string> kFarWords = {"budget", "quarter", "deadline", "friday", "timeline"};

// What the engine in the frame processor's slot saw while the system audio was loud: the energy
// of the raw and of the cleaned microphone, in all and once the canceller has had the first 2 s
// of loud system audio to adapt (loud: as the microphone gate judges the system audio). With `g_cancel` off the slot passes the microphone through
// unchanged, as a frame processor without an engine does.
constexpr std::uint64_t kAdaptFrames = 200;
std::atomic<bool> g_cancel{true};
std::atomic<std::uint64_t> g_loud_frames{0};
std::atomic<double> g_raw_energy{0.0}, g_clean_energy{0.0}, g_raw_adapted{0.0}, g_clean_adapted{0.0};

void add(std::atomic<double>& sum, double v) { sum.store(sum.load() + v); }  // one writer: the audio thread

double ratio_db(double raw, double clean) { return 10.0 * std::log10((raw + 1e-12) / (clean + 1e-12)); }

double energy(std::span<const float> x) {
  double e = 0.0;
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

class MeteredEngine final : public ap::FrameEngine {
 public:
  explicit MeteredEngine(std::unique_ptr<ap::FrameEngine> inner) : inner_(std::move(inner)) {}
  vq::Result<void, std::string> process_render(std::span<const float> render, std::span<float> scratch) override {
    render_loud_ = std::sqrt(energy(render) / static_cast<double>(render.size())) > 0.003;
    if (!inner_) return {};
    return inner_->process_render(render, scratch);
  }
  vq::Result<void, std::string> process_capture(std::span<const float> capture, std::span<float> out) override {
    vq::Result<void, std::string> r{};
    if (inner_) {
      r = inner_->process_capture(capture, out);
    } else {
      std::copy(capture.begin(), capture.end(), out.begin());
    }
    if (r.ok() && render_loud_) {
      const double raw = energy(capture), clean = energy(out);
      add(g_raw_energy, raw);
      add(g_clean_energy, clean);
      if (g_loud_frames.fetch_add(1) >= kAdaptFrames) {
        add(g_raw_adapted, raw);
        add(g_clean_adapted, clean);
      }
    }
    return r;
  }

 private:
  std::unique_ptr<ap::FrameEngine> inner_;
  bool render_loud_ = false;
};

std::unique_ptr<ap::FrameEngine> metered_engine(bool noise_suppression) {
  return std::make_unique<MeteredEngine>(g_cancel.load() ? ap::make_engine(noise_suppression) : nullptr);
}

// Puts the metered engine into the pipeline for one test, the product's own engine back after.
class MeteredSlot {
 public:
  explicit MeteredSlot(bool cancel) {
    g_cancel.store(cancel);
    g_loud_frames.store(0);
    for (auto* sum : {&g_raw_energy, &g_clean_energy, &g_raw_adapted, &g_clean_adapted}) sum->store(0.0);
    set_engine_factory(&metered_engine);
  }
  ~MeteredSlot() { set_engine_factory(nullptr); }
  MeteredSlot(const MeteredSlot&) = delete;
  MeteredSlot& operator=(const MeteredSlot&) = delete;

  // How much quieter the cleaned microphone was than the raw one while the speakers played.
  static double reduction_db() { return ratio_db(g_raw_energy.load(), g_clean_energy.load()); }
  static double adapted_reduction_db() { return ratio_db(g_raw_adapted.load(), g_clean_adapted.load()); }
  // The raw microphone's level while the speakers played.
  static double raw_rms() {
    const double n = static_cast<double>(g_loud_frames.load()) * 480.0;
    return n > 0 ? std::sqrt(g_raw_energy.load() / n) : 0.0;
  }
  static std::uint64_t loud_frames() { return g_loud_frames.load(); }
  static void report() {
    std::cout << "speakers loud for " << loud_frames() << " frames; raw microphone rms " << raw_rms()
              << "; cleaned " << reduction_db() << " dB below it, " << adapted_reduction_db()
              << " dB after the first " << kAdaptFrames << "\n";
  }
};

}  // namespace

class EchoPulse : public LivePulse {
 protected:
  // Starts the pipeline, lets the microphone's start-up skip pass, then plays the other side
  // until `done()` holds (the recogniser now and then hears nothing in an utterance: up to three
  // tries, as a speaker repeats), then lets the last utterance finish and stops.
  template <class Done>
  LiveStats run_far_side(LiveConfig cfg, const std::string& far, Transcript& shown, Done done) {
    auto lines = std::make_shared<LineChannel>();
    auto p = start_live_pipeline(std::move(cfg), lines, audio_capture::make_system_backend());
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return {};
    std::this_thread::sleep_for(1000ms);
    for (int attempt = 0; attempt < 3 && !done(); ++attempt) {
      EXPECT_TRUE(live_pulse::play("virt_speaker", far));
      shown.pump(*lines, 5000ms, done);
    }
    shown.pump(*lines, 3000ms);
    auto stats = stop_live_pipeline(std::move(p).value());
    shown.drain(*lines);
    return stats;
  }
};

// The gate off, the canceller on as the live pipeline configures it: the echo of the other side
// never reaches the recogniser as the user.
TEST_F(EchoPulse, TheCancellerKeepsTheOtherSideOutOfTheMicrophone) {
  // Long enough for the canceller to be past its start-up caution well before the end.
  const std::string far = speech("far", kFarPassage);
  RoomEcho room(kRoomLatencyMs, kRoomGain);
  ASSERT_TRUE(room.ok()) << room.error();
  MeteredSlot slot(true);
  LiveConfig cfg = live_config();
  cfg.mic_gate = false;

  Transcript shown;
  auto stats = run_far_side(cfg, far, shown, [&] { return !shown.empty("system"); });

  EXPECT_EQ(shown.texts("system"), (std::vector<std::string>{kFarPassage})) << shown.describe();
  EXPECT_EQ(shown.lines_with_any("mic", kFarWords), std::vector<std::string>{})
      << "the other side came back as the user:\n" << shown.describe();
  // The room really put the other side into the microphone, and the engine took it out.
  EXPECT_GT(MeteredSlot::loud_frames(), 100u);
  EXPECT_GT(MeteredSlot::raw_rms(), 0.01) << "the microphone did not hear the speakers";
  EXPECT_GT(MeteredSlot::reduction_db(), 10.0);
  EXPECT_GT(MeteredSlot::adapted_reduction_db(), 10.0);
  EXPECT_EQ(stats.aec_failures, 0u);
  EXPECT_EQ(stats.stt_errors, 0u);
  MeteredSlot::report();
}

// The same room with no canceller in the slot: the echo does come back as the user, so the
// test above would catch a canceller that stopped working.
TEST_F(EchoPulse, WithoutTheCancellerTheMicrophoneRepeatsTheOtherSide) {
  const std::string far = speech("far", "what is the budget for next quarter");
  RoomEcho room(kRoomLatencyMs, kRoomGain);
  ASSERT_TRUE(room.ok()) << room.error();
  MeteredSlot slot(false);
  LiveConfig cfg = live_config();
  cfg.mic_gate = false;

  Transcript shown;
  run_far_side(cfg, far, shown, [&] { return !shown.lines_with_any("mic", kFarWords).empty(); });

  EXPECT_NE(shown.lines_with_any("mic", kFarWords), std::vector<std::string>{})
      << "the echo never came back as the user; the room does not show what the canceller does:\n"
      << shown.describe();
  EXPECT_LT(std::fabs(MeteredSlot::reduction_db()), 0.01);
  MeteredSlot::report();
  std::cout << shown.describe();
}

// The default live configuration (gate included) in the same room: the other side once, as the
// other side, never as the user.
TEST_F(EchoPulse, AMicrophoneHearingTheSpeakersDoesNotRepeatTheOtherSide) {
  const std::string far = speech("far", "what is the budget for next quarter");
  RoomEcho room(kRoomLatencyMs, kRoomGain);
  ASSERT_TRUE(room.ok()) << room.error();

  Transcript shown;
  run_far_side(live_config(), far, shown, [&] { return !shown.empty("system"); });

  EXPECT_EQ(shown.texts("system"), (std::vector<std::string>{"what is the budget for next quarter"}))
      << shown.describe();
  EXPECT_EQ(shown.lines_with_any("mic", kFarWords), std::vector<std::string>{})
      << "the other side came back as the user:\n" << shown.describe();
}

// Double talk in the default live configuration: the user answers while the other side is still
// speaking. The gate keeps the microphone shut for the first 3 s of the speakers' first loud
// stretch whatever the microphone hears, so the user starts after that hold, as one cuts in on a
// long sentence; from then on the cleaned microphone passes while the user is loud against the
// echo. The user's words come through as the user, the other side's only as the other side.
TEST_F(EchoPulse, DISABLED_DoubleTalkKeepsTheUsersWordsAndOnlyThem) {
  // The other side: about 7 s of speech from 1.5 s on. The user: from 5 s on (3.5 s into it).
  const std::string far = speech("far", std::string(kFarPassage) + " what is the budget for next quarter");
  const std::string mine = speech("mine", "lets start the meeting", 5.0);
  ASSERT_GT(live_pulse::wav_seconds(far), live_pulse::wav_seconds(mine) + 0.5);
  RoomEcho room(kRoomLatencyMs, kRoomGain);
  ASSERT_TRUE(room.ok()) << room.error();

  auto lines = std::make_shared<LineChannel>();
  auto p = start_live_pipeline(live_config(), lines, audio_capture::make_system_backend());
  ASSERT_TRUE(p.ok()) << p.error().message();
  Transcript shown;
  auto both_heard = [&] {
    return shown.any_contains("mic", "lets start the meeting") && !shown.lines_with_any("system", kFarWords).empty();
  };
  std::this_thread::sleep_for(1000ms);
  for (int attempt = 0; attempt < 3 && !both_heard(); ++attempt) {
    pid_t far_player = live_pulse::play_async("virt_speaker", far);
    pid_t my_player = live_pulse::play_async("mic_feed", mine);
    EXPECT_TRUE(live_pulse::wait_player(far_player));
    EXPECT_TRUE(live_pulse::wait_player(my_player));
    shown.pump(*lines, 5000ms, both_heard);
  }
  shown.pump(*lines, 3000ms);
  auto stats = stop_live_pipeline(std::move(p).value());
  shown.drain(*lines);

  EXPECT_TRUE(shown.any_contains("mic", "lets start the meeting")) << "the user's words were lost:\n" << shown.describe();
  EXPECT_NE(shown.lines_with_any("system", kFarWords), std::vector<std::string>{}) << shown.describe();
  EXPECT_EQ(shown.lines_with_any("mic", kFarWords), std::vector<std::string>{})
      << "the other side came back as the user:\n" << shown.describe();
  EXPECT_FALSE(shown.any_contains("system", "meeting")) << shown.describe();
  EXPECT_EQ(stats.aec_failures, 0u);
  std::cout << shown.describe() << "microphone withheld for " << stats.mic_withheld_seconds << " s\n";
}
