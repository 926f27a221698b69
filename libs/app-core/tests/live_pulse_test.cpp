// The live pipeline on the real PulseAudio server of tools/dev/with-services.sh with a real
// recogniser: speech played into the speakers (virt_speaker, recorded through its monitor) comes
// back as the other side, speech fed into the virtual microphone (mic_feed -> virt_mic) as the
// user, each exactly once. The recogniser is the PocketSphinx server speaking the whisper.cpp
// protocol (tools/dev/stt), restricted to the meeting grammar.
#include <gtest/gtest.h>

#include "live_pulse_support.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;
using live_pulse::wav_seconds;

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
    auto& lines = shown[std::string(transcription::source_line_text(s.source))];
    if (s.text.empty()) {
      lines.erase(s.id);  // withdrawn: the line is gone from the screen
    } else {
      lines[s.id] = s.text;
    }
  };
  auto wait_for_line = [&](const std::string& src, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && shown[src].empty()) {
      if (auto s = lines->recv_for(100ms)) collect(*s);
    }
  };
  // The grammar-bound recogniser now and then hears nothing in an utterance (and then yields
  // no line at all); the speaker then says it again, as people do: up to five tries per side.
  // The other side speaks first; the user answers once the speakers have been quiet for a
  // while (and after the microphone's start-up skip).
  std::this_thread::sleep_for(500ms);
  for (int attempt = 0; attempt < 5 && shown["system"].empty(); ++attempt) {
    ASSERT_EQ(std::system(("paplay --latency-msec=30 --device=virt_speaker " + other).c_str()), 0);
    wait_for_line("system", 5000ms);
  }
  std::this_thread::sleep_for(1500ms);
  for (int attempt = 0; attempt < 5 && shown["mic"].empty(); ++attempt) {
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
