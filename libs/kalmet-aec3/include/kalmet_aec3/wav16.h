// Minimal WAV reading and writing for the canceller's tools: mono, 16 kHz, 16-bit PCM or 32-bit
// float in; 16-bit PCM out. Samples are on the 16-bit scale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kalmet::aec3::wav16 {

struct Decoded {
  std::vector<float> samples;
  std::string error;  // empty on success
};

// Parses a whole WAV file; anything but mono 16 kHz PCM16/float32 gives an error text.
Decoded decode(std::string_view bytes);

// A 16-bit PCM mono 16 kHz WAV file; samples are rounded and clamped to [-32768, 32767].
std::string encode(const std::vector<float>& samples);

// The same at another rate (the engine's tools work at 48 kHz).
Decoded decode_at(std::string_view bytes, std::uint32_t rate);
std::string encode_at(const std::vector<float>& samples, std::uint32_t rate);

}  // namespace kalmet::aec3::wav16
