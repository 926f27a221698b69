/*
 * Builds the multichannel variant of the default configuration and converts configured values into
 * the units used at run time.
 */
#include "kalmet_aec3/config.h"

#include <cmath>
#include <limits>

namespace kalmet::aec3 {

EchoCanceller3Config create_default_multichannel_config() {
  EchoCanceller3Config config;
  config.filter.coarse.length_blocks = 11;
  config.filter.coarse.step_size = 0.95f;
  config.filter.coarse_initial.length_blocks = 11;
  config.filter.coarse_initial.step_size = 0.95f;
  config.suppressor.normal_tuning.max_inc_factor = 1.5f;
  config.suppressor.normal_tuning.max_dec_factor_lf = 0.35f;
  config.echo_removal_control.probabilistic_transparent_mode = false;
  return config;
}

// Decibels to amplitude factor: 20 dB gives 10, 0 dB gives 1.
float render_gain(const EchoCanceller3Config& config) {
  return std::pow(10.0f, config.render_levels.render_gain_db / 20.0f);
}

// Counts 100 frames per second, so 1.5 s becomes 150. NaN and out-of-range values are handled
// first because casting them to an integer is undefined behaviour.
std::int64_t multichannel_hysteresis_frames(const EchoCanceller3Config& config) {
  const float frames = 100.0f * config.multi_channel.detection_hysteresis_seconds;
  if (std::isnan(frames)) return 0;
  if (frames >= 9.2233720e18f) return std::numeric_limits<std::int64_t>::max();
  if (frames <= -9.2233720e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(frames);
}

}  // namespace kalmet::aec3
