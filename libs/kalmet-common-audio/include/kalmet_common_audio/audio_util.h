// Conversions between the callers' scale (full scale 1.0) and the engine's 16-bit scale (full
// scale 32768.0), each with its clamp.
#pragma once

#include <algorithm>
#include <span>

namespace kalmet::common_audio {

// Clamp to [-1, 1], then times 32768 (so 1.0 becomes 32768.0).
inline float float_to_s16_range(float v) { return std::clamp(v, -1.0f, 1.0f) * 32768.0f; }
// Clamp to [-32768, 32768], then times 2^-15.
inline float s16_range_to_float(float v) {
  return std::clamp(v, -32768.0f, 32768.0f) * 0.000030517578125f;
}

void float_to_s16_range(std::span<const float> src, std::span<float> dst);
void s16_range_to_float(std::span<const float> src, std::span<float> dst);
void float_to_s16_range_in_place(std::span<float> data);
void s16_range_to_float_in_place(std::span<float> data);

}  // namespace kalmet::common_audio
