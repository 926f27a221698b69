#include "transcription/wav_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "platform/files.h"
#include "test_support/temp_dir.h"

using namespace transcription;
namespace fs = std::filesystem;

namespace {

// A 16-bit PCM WAV file with interleaved channels.
std::string wav_bytes(int rate, int channels, const std::vector<int16_t>& interleaved) {
  auto u32 = [](std::string& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [](std::string& o, uint16_t v) {
    o.push_back(static_cast<char>(v & 0xFF));
    o.push_back(static_cast<char>(v >> 8));
  };
  const auto data = static_cast<uint32_t>(interleaved.size() * 2);
  std::string o = "RIFF";
  u32(o, 36 + data);
  o += "WAVEfmt ";
  u32(o, 16);
  u16(o, 1);
  u16(o, static_cast<uint16_t>(channels));
  u32(o, static_cast<uint32_t>(rate));
  u32(o, static_cast<uint32_t>(rate * channels * 2));
  u16(o, static_cast<uint16_t>(channels * 2));
  u16(o, 16);
  o += "data";
  u32(o, data);
  for (int16_t s : interleaved) u16(o, static_cast<uint16_t>(s));
  return o;
}

class AudioFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(platform::files::write_file_atomic(p, bytes).ok());
    return p;
  }
  test_support::TempDir temp_{"vq-wav"};
  const fs::path dir_ = temp_.path();
};

TEST_F(AudioFile, SixteenKilohertzMonoIsReadAsIs) {
  auto r = read_audio_file_16k(write("a.wav", wav_bytes(16000, 1, {16384, -16384, 0})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().samples, (std::vector<float>{0.5f, -0.5f, 0.0f}));
  EXPECT_EQ(r.value().source_rate, 16000);
}

TEST_F(AudioFile, OtherRatesAndChannelsAreMixedAndConverted) {
  // One second of a 440 Hz tone at 48 kHz, left channel only: mixed to half amplitude and
  // converted to 16 kHz, it keeps its length, level and pitch.
  std::vector<int16_t> stereo;
  for (int i = 0; i < 48000; ++i) {
    stereo.push_back(static_cast<int16_t>(16000 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0)));
    stereo.push_back(0);
  }
  auto r = read_audio_file_16k(write("b.wav", wav_bytes(48000, 2, stereo)));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& s = r.value().samples;
  EXPECT_NEAR(static_cast<double>(s.size()), 16000.0, 16.0);
  EXPECT_EQ(r.value().source_rate, 48000);
  EXPECT_EQ(r.value().source_channels, 2);
  double peak = 0;
  int crossings = 0;
  for (std::size_t i = 1000; i < 15000; ++i) {
    peak = std::max(peak, std::abs(static_cast<double>(s[i])));
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(peak, 16000.0 / 32768.0 / 2.0, 0.01);
  EXPECT_NEAR(crossings, 2 * 440 * 14000 / 16000, 4);
}

TEST_F(AudioFile, UnreadableFilesNameThePath) {
  for (const fs::path& p : {dir_ / "missing.wav", write("text.wav", "this is not audio")}) {
    auto r = read_audio_file_16k(p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(p.string() + ": ")) << r.error();
  }
}

}  // namespace
