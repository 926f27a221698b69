// The capture layer over the in-memory facility: conversion, the bounded queue, counters and
// error texts.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "audio_capture/devices.h"
#include "platform/events.h"

using namespace audio_capture;
using platform::audio::FakeFacility;

namespace {

// GoogleTest builds a new fixture for every test, so devices, errors and peaks set on the fake in
// one test do not reach another.
struct Fixture : ::testing::Test {
  std::shared_ptr<FakeFacility> fake = std::make_shared<FakeFacility>();
  // Built from `fake`, which must therefore stay declared above it.
  FacilityBackend backend{fake};

  void SetUp() override {
    // Speakers deliver floats and the microphone mono 16-bit samples, which covers both
    // conversions; the I24 interface exists to be refused.
    fake->set_devices({
        {"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, DeviceKind::Output, true},
        {"pulse:hdmi", "HDMI", FormatInfo{44100, 2, "I16"}, DeviceKind::Output, false},
        {"pulse:mic", "Headset microphone", FormatInfo{16000, 1, "I16"}, DeviceKind::Input, true},
        {"pulse:pro", "Studio interface", FormatInfo{96000, 2, "I24"}, DeviceKind::Input, false},
    });
  }
};

}  // namespace

// The I24 case passes the facility's probe and is refused by open_capture_stream; the other texts
// come from the facility itself. All of them must get the prefix exactly once.
TEST_F(Fixture, OpenErrorsCarryTheBackendPrefix) {
  struct Case {
    std::string id;
    DeviceKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"spk", DeviceKind::Output, "audio backend error: device id \"spk\" is not in the \"host:device_id\" format"},
      {"wasapi:spk", DeviceKind::Output, "audio backend error: host \"wasapi\" is not supported on this platform"},
      {"pulse:none", DeviceKind::Input, "audio backend error: device not found: pulse:none"},
      {"pulse:mic", DeviceKind::Output, "audio backend error: Device does not support output"},
      {"pulse:spk", DeviceKind::Input, "audio backend error: Device does not support input"},
      {"pulse:pro", DeviceKind::Input, "audio backend error: unsupported sample format I24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = backend.open_stream(c.id, c.kind);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The host word is matched without regard to case.
  EXPECT_TRUE(backend.open_stream("PULSE:spk", DeviceKind::Output).ok());
}

TEST_F(Fixture, ListingKeepsOutputsFirstAndPrefixesErrors) {
  // Must exist before the listing, since it collects the events logged from here on.
  diag::Capture events;
  auto list = backend.list_devices();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value().size(), 4u);
  EXPECT_EQ(list.value()[0].kind, DeviceKind::Output);
  EXPECT_EQ(list.value()[3].kind, DeviceKind::Input);
  auto ev = events.with_target(kDevicesTarget);
  ASSERT_FALSE(ev.empty());
  // The summary is logged after the loop over the devices, so it is the last event whatever
  // warnings come before it.
  EXPECT_EQ(ev.back().message, "enumerated devices");
  EXPECT_EQ(ev.back().field("count"), "4");
  fake->set_list_error("connection refused");
  auto bad = backend.list_devices();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "audio backend error: connection refused");
  // The same failure through the free function shows that the prefix is the backend's addition.
  auto raw = list_audio_devices(*fake);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error(), "connection refused");
}

TEST_F(Fixture, SixteenBitSamplesAreScaledAndFloatsCopied) {
  auto mic = backend.open_stream("pulse:mic", DeviceKind::Input);
  ASSERT_TRUE(mic.ok());
  EXPECT_EQ(mic.value()->format().sample_rate, 16000u);
  EXPECT_EQ(mic.value()->format().channels, 1);
  const int16_t raw[] = {16384, -32768, 0, 32767};
  // The block is polled straight after the push with no wait, so the test relies on the fake
  // running the data callback within the call.
  fake->push_bytes("pulse:mic", raw, sizeof raw);
  auto b = mic.value()->try_next_block();
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->samples.size(), 4u);
  EXPECT_EQ(b->samples[0], 0.5f);
  EXPECT_EQ(b->samples[1], -1.0f);
  EXPECT_EQ(b->samples[2], 0.0f);
  // 32767 / 32768 is about 0.99997: the positive end never quite reaches 1.
  EXPECT_FLOAT_EQ(b->samples[3], 32767.0f / 32768.0f);
  // One push makes one block, so the queue is empty again.
  EXPECT_FALSE(mic.value()->try_next_block().has_value());

  auto spk = backend.open_stream("pulse:spk", DeviceKind::Output);
  ASSERT_TRUE(spk.ok());
  fake->push("pulse:spk", {0.25f, -0.75f});
  auto f = spk.value()->try_next_block();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->samples, (std::vector<float>{0.25f, -0.75f}));
}

TEST_F(Fixture, AFullQueueDropsTheNewestBlocksAndCountsThem) {
  auto s = backend.open_stream("pulse:spk", DeviceKind::Output);
  ASSERT_TRUE(s.ok());
  // The queue is bounded in blocks, whatever their size: 600 pushes against a capacity of 512
  // leave 600 - 512 = 88 dropped.
  for (int i = 0; i < 600; ++i) fake->push("pulse:spk", {static_cast<float>(i) / 1000.0f});
  EXPECT_EQ(s.value()->dropped_count(), 88u);
  std::size_t n = 0;
  float last = -1;
  while (auto b = s.value()->try_next_block()) {
    last = b->samples[0];
    ++n;
  }
  EXPECT_EQ(n, 512u);
  // Block 511 is the last one that fitted, hence 0.511; had the oldest been dropped instead, the
  // last value would be 0.599.
  EXPECT_FLOAT_EQ(last, 511.0f / 1000.0f);  // the oldest blocks were kept
}

// A server that held audio back delivers it late: each block is stamped when it was recorded,
// counted on from the blocks before it. A pause after digital silence is an idle device's own,
// and what comes after it was recorded when it came; so is what follows an overrun.
TEST_F(Fixture, BlocksAreStampedWhenTheyWereRecordedNotWhenTheyCame) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const std::vector<float> speech(160, 0.25f), silence(160, 0.0f);  // 10 ms at 16 kHz
  // Each case on a stream of its own, whose count starts at its first block.
  auto stamps = [&](const std::vector<float>& first, auto between) {
    auto mic = backend.open_stream("pulse:mic", DeviceKind::Input);
    EXPECT_TRUE(mic.ok());
    // An ASSERT cannot be used in a lambda that returns a value, so a failed open is recorded
    // above and left here by hand.
    if (!mic.ok()) return std::make_tuple(Clock::time_point{}, Clock::time_point{}, Clock::time_point{});
    fake->push("pulse:mic", first);
    const auto a = mic.value()->try_next_block();
    // A real wait: the second block is due 10 ms after the first, so it arrives at least 290 ms
    // behind the count.
    std::this_thread::sleep_for(300ms);
    between();
    // Read just before the push, so the time on_data takes for itself cannot be earlier; a block
    // stamped on arrival is therefore never before `came`.
    const auto came = Clock::now();
    fake->push("pulse:mic", speech);
    const auto b = mic.value()->try_next_block();
    EXPECT_TRUE(a && b);
    return std::make_tuple(a ? a->captured_at : Clock::time_point{}, b ? b->captured_at : Clock::time_point{}, came);
  };
  {
    SCOPED_TRACE("held back for 300 ms: recorded right after the first");
    const auto [first, next, came] = stamps(speech, [] {});
    EXPECT_EQ(next, first + 10ms);
    // The stamp should lie at least 290 ms before `came`. A slow machine only widens that gap, so
    // the 250 ms bound does not depend on load.
    EXPECT_LT(next, came - 250ms);
  }
  {
    SCOPED_TRACE("silence, then nothing for 300 ms (an idle device), then sound: recorded as it came");
    const auto [first, next, came] = stamps(silence, [] {});
    // The gap since the silent block, about 300 ms, accounts for the 290 ms the count is behind,
    // so the clock takes it as a pause and stamps the arrival.
    EXPECT_GE(next, came);
  }
  {
    SCOPED_TRACE("an overrun lost samples: the count starts again");
    // The report reaches the clock after the wait and before the second block. Without it this
    // would be the first case again, stamped 10 ms after the first block.
    const auto [first, next, came] = stamps(speech, [&] {
      fake->report_error("pulse:mic", "buffer underrun or overrun: the server's record buffer overflowed");
    });
    EXPECT_GE(next, came);
  }
}

TEST_F(Fixture, ErrorsAreGlitchesOnlyWhenTheyMentionUnderrunOrOverrun) {
  auto s = backend.open_stream("pulse:spk", DeviceKind::Output);
  ASSERT_TRUE(s.ok());
  // Created after the stream is opened, so the "stream open" event is not among the four counted
  // below.
  diag::Capture events;
  const std::pair<std::string, bool> cases[] = {
      {"buffer underrun or overrun: hole of 960 bytes", true},
      {"an underrun or overrun happened", true},
      {"underrun", false},
      {"stream ended: Connection terminated", false},
  };
  // Even the text that begins with "stream ended" goes through the error callback here, so it is
  // logged as a plain "stream error" and does not end the stream.
  for (const auto& [text, glitch] : cases) fake->report_error("pulse:spk", text);
  EXPECT_EQ(s.value()->glitch_count(), 2u);
  EXPECT_EQ(s.value()->error_count(), 2u);
  auto ev = events.with_target(kStreamTarget);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].message, "stream glitch (normal when audio resumes after silence)");
  EXPECT_EQ(ev[0].field("device"), "Speakers");
  EXPECT_EQ(ev[3].message, "stream error");
  EXPECT_EQ(ev[3].level, diag::Level::Warn);
}

TEST_F(Fixture, ClosingAStreamStopsItsRecording) {
  {
    auto s = backend.open_stream("pulse:spk", DeviceKind::Output);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(fake->open_count("pulse:spk"), 1u);
  }
  // Leaving the scope destroyed the stream, whose destructor releases the capture; that is what
  // takes the count from 1 to 0.
  EXPECT_EQ(fake->open_count("pulse:spk"), 0u);
  fake->push("pulse:spk", {0.1f});  // nobody listens any more: no crash, nothing delivered
}

TEST_F(Fixture, PeakOfUnknownDeviceIsNothing) {
  fake->set_peak("pulse:spk", 0.5f);
  EXPECT_EQ(backend.output_peak("pulse:spk"), 0.5f);
  // An unknown device gives an empty optional, with no error text, unlike opening a stream on it.
  EXPECT_FALSE(backend.output_peak("pulse:none").has_value());
}
