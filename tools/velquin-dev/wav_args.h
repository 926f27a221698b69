// What the echo tools (aec, engine) share: reading a number of seconds from the command line and
// the far-end and microphone WAV files.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kalmet_aec3/wav16.h"
#include "platform/files.h"

namespace velquin_dev {

// A finite, non-negative number of seconds below 1e7, and nothing else in the text.
inline bool parse_seconds(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end != text.c_str() && *end == '\0' && std::isfinite(out) && out >= 0.0 && out < 1e7;
}

// Reads the render and capture files (mono at `rate`) into signals[0] and signals[1]; returns
// the error text, naming the file, when one cannot be used.
inline std::optional<std::string> read_render_and_capture(const std::string& render_path,
                                                          const std::string& capture_path, std::uint32_t rate,
                                                          std::vector<float> (&signals)[2]) {
  const std::string* paths[2] = {&render_path, &capture_path};
  for (int k = 0; k < 2; ++k) {
    // Only a regular file, and not without bound: a FIFO or /dev/zero named here must not hang.
    auto bytes = platform::files::read_file(*paths[k], 1ull << 30, "a WAV file");
    if (!bytes.ok()) return bytes.error();
    auto decoded = kalmet::aec3::wav16::decode_at(bytes.value(), rate);
    if (!decoded.error.empty()) return *paths[k] + ": " + decoded.error;
    signals[k] = std::move(decoded.samples);
  }
  return std::nullopt;
}

}  // namespace velquin_dev
