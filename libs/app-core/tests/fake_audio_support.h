// What the live pipeline's tests over the in-memory audio facility share: the names of this
// process's threads (the pipeline names each of its own) and test signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <string>
#include <vector>

namespace fake_audio {

inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    std::getline(f, n);
    out.insert(n);
  }
  return out;
}

// How many of this process's threads have a name that starts with `prefix`.
inline std::size_t count_named(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& t : thread_names()) n += t.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// A sine of `freq` Hz, the same on every channel (interleaved).
inline std::vector<float> tone(double seconds, std::uint32_t rate, std::uint16_t channels, double amplitude, double freq = 440) {
  std::size_t frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float x = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    for (std::size_t c = 0; c < channels; ++c) v[i * channels + c] = x;
  }
  return v;
}

}  // namespace fake_audio
