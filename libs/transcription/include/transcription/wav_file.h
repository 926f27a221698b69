// Reading sound files for recognition: any file libsndfile reads, mixed down to mono and
// converted to 16 kHz.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace transcription {

struct MonoAudio {
  std::vector<float> samples;  // 16 kHz mono, full scale 1.0
  int source_rate = 0;         // the file's own rate
  int source_channels = 0;
};

// Errors name the file: "{path}: {reason}".
vq::Result<MonoAudio, std::string> read_audio_file_16k(const std::filesystem::path& path);

}  // namespace transcription
