// The diagnostics dump: its five files, the gate trace's rows, and what a failing disk does.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app_core/dump.h"
#include "app_core/live.h"
#include "platform/events.h"
#include "test_support/processes.h"
#include "test_support/temp_dir.h"

using namespace app_core;
using namespace std::chrono_literals;
using platform::audio::FakeFacility;
using platform::audio::FormatInfo;
using test_support::TempDir;
using test_support::wait_until;

namespace {

// Splits on LF alone and keeps blank lines in the middle. A trailing newline adds no empty row,
// and a last line without one is still returned, so tests can compare row counts exactly. A file
// that cannot be opened gives no lines.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Together with the binary open above, this makes any CR in the file a test failure.
  EXPECT_EQ(all.find('\r'), std::string::npos);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < all.size()) {
    auto nl = all.find('\n', at);
    // With no newline left, the rest of the text is the last line, and `at` then moves past the
    // end and stops the loop.
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

struct Wav {
  SF_INFO info{};
  std::vector<float> samples;
};
// A file that does not open is recorded as a failure without ending the test, and the result then
// has no samples.
Wav read_wav(const std::filesystem::path& p) {
  Wav w;
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &w.info);
  EXPECT_NE(f, nullptr) << p << ": " << sf_strerror(nullptr);
  if (!f) return w;
  // Sized in frames, while sf_read_float counts single samples: the two agree only for one
  // channel, which is what the dump's files have.
  w.samples.resize(static_cast<std::size_t>(w.info.frames));
  sf_read_float(f, w.samples.data(), w.info.frames);
  sf_close(f);
  return w;
}

}  // namespace

TEST(Dump, ALiveSessionWritesTheFiveFilesFrameByFrame) {
  TempDir tmp("vq-dump");
  // Several missing levels, so the dump has to create the whole path.
  const auto folder = tmp.path() / "not" / "yet" / "there";
  auto fake = std::make_shared<FakeFacility>();
  fake->set_devices({{"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true}});
  live::LiveConfig cfg = live::default_live_config();
  // No microphone is used, yet the three mic files are still expected, each as long as system.wav.
  cfg.use_mic = false;
  cfg.dump_dir = folder;
  cfg.transcriber_factory = transcription::make_factory([]() -> transcription::MakeResult {
    struct Quiet : transcription::Transcriber {
      vq::Result<std::string, std::string> transcribe(std::span<const float>) override { return std::string(); }
    };
    return transcription::TranscriberPtr(std::make_unique<Quiet>());
  });
  auto p = live::start_live_pipeline(cfg, std::make_shared<live::LineChannel>(),
                                     std::make_shared<audio_capture::FacilityBackend>(fake));
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto shared = p.value().shared;
  // 250 frames of 10 ms are 2.5 s, enough to reach the row at 2.00 s (frame 200) that is read
  // below.
  ASSERT_TRUE(wait_until([&] { return shared->frames_processed.load() >= 250; }));
  auto stats = live::stop_live_pipeline(std::move(p).value());
  // Frames go on until the stop, so the count comes from the final stats. Rounding matters because
  // a product such as 0.29 * 100 comes out just under 29 in a double and would be cut to 28.
  const auto frames = static_cast<std::size_t>(std::llround(stats.seconds * 100));

  for (const char* name : {"system.wav", "mic_raw.wav", "mic_clean.wav", "mic_sent.wav"}) {
    SCOPED_TRACE(name);
    Wav w = read_wav(folder / name);
    EXPECT_EQ(w.info.samplerate, 48000);
    EXPECT_EQ(w.info.channels, 1);
    EXPECT_EQ(w.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(w.samples.size(), frames * 480);
  }
  auto rows = read_lines(folder / "gate_trace.csv");
  ASSERT_GE(rows.size(), 22u);
  EXPECT_EQ(rows[0], dump::kGateTraceHeader);
  // One row for frames 0, 10, 20 and so on, rounded up: 250 frames give 25 rows, 251 give 26. With
  // the header first, rows[n] is frame (n - 1) * 10.
  EXPECT_EQ(rows.size() - 1, (frames + 9) / 10);
  // Silence on both sides with the gate on; the start-up skip holds for the first 2 s.
  EXPECT_EQ(rows[1], "0.00,0.00000,0.00000,0.00000,0.00000,1,1,0");
  EXPECT_EQ(rows[2].substr(0, 5), "0.10,");
  EXPECT_EQ(rows[20], "1.90,0.00000,0.00000,0.00000,0.00000,1,1,0");
  EXPECT_EQ(rows[21], "2.00,0.00000,0.00000,0.00000,0.00000,1,0,0");
}

TEST(Dump, AFolderThatCannotBeMadeFailsTheStart) {
  TempDir tmp("vq-dump");
  std::ofstream(tmp.path() / "file") << "x";
  auto fake = std::make_shared<FakeFacility>();
  fake->set_devices({{"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true}});
  live::LiveConfig cfg = live::default_live_config();
  cfg.use_mic = false;
  // A regular file stands where a parent folder is needed, so creating the folder fails with "Not
  // a directory".
  cfg.dump_dir = tmp.path() / "file" / "dump";
  // The default recogniser factory: its clients are never called here.
  auto p = live::start_live_pipeline(cfg, std::make_shared<live::LineChannel>(),
                                     std::make_shared<audio_capture::FacilityBackend>(fake));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "startup: " + (tmp.path() / "file" / "dump").string() + ": Not a directory");
  // The start gave up before it opened the output device.
  EXPECT_EQ(fake->open_count("pulse:spk"), 0u);
}

TEST(Dump, GatedFramesAreSilentInTheSentFileOnlyAndRowsComeEveryTenthFrame) {
  TempDir tmp("vq-dump");
  auto d = dump::open_dump(tmp.path());
  ASSERT_TRUE(d.ok()) << d.error();
  // Each stream has its own constant, so a frame written to the wrong file shows up as a wrong
  // sample value.
  std::vector<float> sys(480, 0.25f), raw(480, 0.5f), clean(480, -0.5f), sent(480, 0.0f);
  // 21 frames are the fewest that give three rows (frames 0, 10 and 20), one for each combination
  // of the two flags used here.
  for (std::uint64_t i = 0; i < 21; ++i) {
    const bool open = i >= 10;
    // Frame 10 is open and still below 15, so its row ends in 1,1,7; frame 20 ends in 1,0,7. The
    // fifth column is the level of the sent frame: 0 while gated, 0.5 for samples of -0.5.
    dump::write_dump_frame(*d.value(), i, sys, raw, clean, open ? clean : sent, {0.1, 0.2, 0.3, 7}, open, i < 15);
  }
  dump::finish_dump(std::move(d).value());
  auto rows = read_lines(tmp.path() / "gate_trace.csv");
  EXPECT_EQ(rows, (std::vector<std::string>{dump::kGateTraceHeader, "0.00,0.10000,0.20000,0.30000,0.00000,0,1,7",
                                            "0.10,0.10000,0.20000,0.30000,0.50000,1,1,7",
                                            "0.20,0.10000,0.20000,0.30000,0.50000,1,0,7"}));
  Wav raw_w = read_wav(tmp.path() / "mic_raw.wav");
  Wav sent_w = read_wav(tmp.path() / "mic_sent.wav");
  ASSERT_EQ(sent_w.samples.size(), 21u * 480);
  EXPECT_EQ(raw_w.samples[100], 0.5f);
  EXPECT_EQ(sent_w.samples[100], 0.0f);             // gated
  EXPECT_EQ(sent_w.samples[10 * 480 + 1], -0.5f);   // open: the cleaned frame
  EXPECT_EQ(read_wav(tmp.path() / "system.wav").samples[5], 0.25f);
}

// The dump holds the meeting's audio: its folder and files are the user's alone, whatever the
// process's default mode, and files an earlier run left readable to others are closed.
TEST(Dump, TheFolderAndFilesAreTheUsersAlone) {
  TempDir tmp("vq-dump");
  // Under this mask, files created with ordinary modes would be readable by others. A stricter
  // inherited mask could let the checks pass without the dump doing anything.
  const mode_t old = ::umask(022);
  const std::filesystem::path folder = tmp.path() / "new" / "dump";
  // Only the parent is made here, so the last folder is the dump's own creation and its mode can
  // be checked at the end.
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::create_directories(tmp.path() / "again");
  { std::ofstream(tmp.path() / "again" / "mic_raw.wav") << "an earlier run's"; }
  std::filesystem::permissions(tmp.path() / "again" / "mic_raw.wav", std::filesystem::perms(0644));
  // One folder that does not exist yet, and one holding a leftover file with mode 0644.
  for (const auto& at : {folder, tmp.path() / "again"}) {
    auto d = dump::open_dump(at);
    ASSERT_TRUE(d.ok()) << d.error();
    std::vector<float> frame(480, 0.1f);
    dump::write_dump_frame(*d.value(), 0, frame, frame, frame, frame, {}, true, false);
    dump::finish_dump(std::move(d).value());
    for (const char* name : {"gate_trace.csv", "system.wav", "mic_raw.wav", "mic_clean.wav", "mic_sent.wav"}) {
      EXPECT_EQ(std::filesystem::status(at / name).permissions(), std::filesystem::perms(0600)) << at / name;
    }
  }
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  ::umask(old);
}

TEST(Dump, AFullDiskStopsTheDumpOnceAndTheFilesStayReadable) {
  TempDir tmp("vq-dump");
  // The trace goes to a device that is always full; the first buffer that reaches it fails.
  std::filesystem::create_symlink("/dev/full", tmp.path() / "gate_trace.csv");
  // Set up before the dump opens, so that its warnings are caught from the start.
  diag::Capture log;
  auto d = dump::open_dump(tmp.path());
  ASSERT_TRUE(d.ok()) << d.error();
  std::vector<float> frame(480, 0.1f);
  std::uint64_t i = 0;
  // The bound ends the loop if no failure is ever reported. `i` is also raised after the failing
  // write, so it counts that frame too: a failure at frame 99 leaves `i` at 100.
  for (; i < 5000 && !dump::dump_failed(*d.value()); ++i) {
    dump::write_dump_frame(*d.value(), i, frame, frame, frame, frame, {}, true, false);
  }
  ASSERT_TRUE(dump::dump_failed(*d.value()));
  // These frames must neither lengthen the audio files nor log a second warning.
  for (int k = 0; k < 50; ++k) dump::write_dump_frame(*d.value(), i + k, frame, frame, frame, frame, {}, true, false);
  dump::finish_dump(std::move(d).value());
  auto warnings = log.with_target(dump::kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "diagnostic dump failed; further dump writes are skipped");
  EXPECT_EQ(warnings[0].field("error"), "No space left on device");
  // Frames up to the failing one were written, nothing after it; the headers are final.
  EXPECT_EQ(read_wav(tmp.path() / "system.wav").samples.size(), i * 480);
}

// Frame 1230 is 12.30 s at 100 frames a second. Values are rounded to five fixed decimals:
// 0.123456 becomes 0.12346, and 0.000004 becomes 0.00000 rather than an exponent.
TEST(Dump, RowFormat) {
  EXPECT_EQ(dump::gate_trace_row(1230, {0.123456, 0.0, 1.0, 42}, 0.000004, true, false),
            "12.30,0.12346,0.00000,1.00000,0.00000,1,0,42");
}
