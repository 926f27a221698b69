/*
 * Applies the inline single-sample conversions to whole buffers, either from one span to another
 * or in place.
 */
#include "kalmet_common_audio/audio_util.h"

#include "kalmet_common_audio/checks.h"

namespace kalmet::common_audio {

void float_to_s16_range(std::span<const float> src, std::span<float> dst) {
  // Checked before the loop, so a mismatch throws with dst untouched.
  if (src.size() != dst.size()) fail_equal(src.size(), dst.size(), "slice length mismatch");
  // The float argument selects the single-sample overload: 0.5 becomes 16384, and 1.5 is clamped
  // first and becomes 32768.
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = float_to_s16_range(src[i]);
}

void s16_range_to_float(std::span<const float> src, std::span<float> dst) {
  if (src.size() != dst.size()) fail_equal(src.size(), dst.size(), "slice length mismatch");
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = s16_range_to_float(src[i]);
}

void float_to_s16_range_in_place(std::span<float> data) {
  for (float& v : data) v = float_to_s16_range(v);
}

void s16_range_to_float_in_place(std::span<float> data) {
  // Undoes the scaling, 16384 giving 0.5, but not a clamp made earlier.
  for (float& v : data) v = s16_range_to_float(v);
}

}  // namespace kalmet::common_audio
