// The live pipeline on the real sound server of tools/dev/with-services.sh (PulseAudio or
// PipeWire) with whisper.cpp's whisper-server: speech played into the speakers (virt_speaker,
// recorded through its monitor) comes back as the other side, speech fed into the virtual
// microphone (mic_feed -> virt_mic) as the user, each exactly once and never as the other. The
// recogniser answers every utterance with one fixed sentence: which side a line belongs to, and
// how many there are, is what this test reads.
#include <gtest/gtest.h>

#include "live_pulse_support.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;
using live_pulse::wav_seconds;
using transcription::Source;

TEST_F(LivePulse, EachSideIsTranscribedOnceAsItsOwnSource) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  const std::string other = speech("other", "what is the budget for next quarter");
  const std::string mine = speech("mine", "lets start the meeting");
  ASSERT_GT(wav_seconds(other), 1.0);

  LiveConfig cfg = live_config();
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  EXPECT_EQ(p.system_device_name, "VirtualSpeaker");
  EXPECT_EQ(p.mic_device_name, "VirtualMic");
  live_pulse::StampedLines stamped(lines, p.shared);
  const auto final_of = [](Source side) {
    return [side](const live_pulse::StampedLines::Line& l) {
      return l.segment.source == side && l.segment.kind == transcription::streamer::SegmentKind::Final;
    };
  };

  // The other side speaks; once its line is out and the microphone's recogniser has taken the
  // same stretch of audio, the user answers (after the microphone's start-up skip, long past).
  ASSERT_TRUE(live_pulse::play("virt_speaker", other));
  ASSERT_TRUE(stamped.wait_for(final_of(Source::System), 120s)) << stamped.describe() << live_pulse::describe_events(p);
  ASSERT_TRUE(live_pulse::settle(p, Source::Mic));
  ASSERT_TRUE(live_pulse::play("mic_feed", mine));
  ASSERT_TRUE(stamped.wait_for(final_of(Source::Mic), 120s)) << stamped.describe() << live_pulse::describe_events(p);
  ASSERT_TRUE(live_pulse::settle(p, Source::System));
  ASSERT_TRUE(live_pulse::settle(p, Source::Mic));
  const std::string events = live_pulse::describe_events(p);
  auto stats = stop_live_pipeline(std::move(p));

  // Each side once, as its own source (the lines of one utterance share its id).
  std::map<Source, std::set<std::uint64_t>> ids;
  std::vector<std::string> texts;
  for (const auto& l : stamped.all()) {
    if (l.segment.kind != transcription::streamer::SegmentKind::Final) continue;
    ids[l.segment.source].insert(l.segment.id);
    texts.push_back(l.segment.text);
  }
  EXPECT_EQ(ids[Source::System].size(), 1u) << stamped.describe() << events;
  EXPECT_EQ(ids[Source::Mic].size(), 1u) << stamped.describe() << events;
  for (const auto& t : texts) EXPECT_TRUE(live_pulse::LivePulse::whisper_line(t)) << t;
  EXPECT_EQ(stats.stt_errors, 0u);
  EXPECT_EQ(stats.resample_errors, 0u);
  EXPECT_EQ(stats.frames_not_delivered, 0u);
  EXPECT_GT(stats.seconds, 3.0);
}
