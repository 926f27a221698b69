// velquin-dev kalmet-info | kalmet-resample: the audio engine's vector backend, and a check of a
// push resampler on a sine (its constant lag and the worst error against the delayed sine).
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "kalmet_common_audio/push_sinc_resampler.h"
#include "kalmet_simd/simd.h"

namespace {

using nlohmann::ordered_json;

// Two commands: one prints which vector backend is detected, the other pushes 50 frames of a sine
// through a resampler and keeps the largest deviation from the ideal sine. The expected lag is
// calculated from the frame sizes and not measured, so output that is shifted against it shows up
// as a larger max_error.
int kalmet_info(const std::vector<std::string>& args) {
  if (!args.empty()) return velquin_dev::fail("usage: kalmet-info");
  ordered_json j;
  j["backend"] = kalmet::simd::backend_name(kalmet::simd::detect());
  j["avx2"] = kalmet::simd::avx2_supported();
  velquin_dev::print_json_line(j.dump());
  return 0;
}

int kalmet_resample(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) {
    return velquin_dev::fail("usage: kalmet-resample SOURCE_RATE DESTINATION_RATE [FREQUENCY_HZ]");
  }
  // strtol gives 0 for text without a leading number, which the range check below then refuses.
  const long src_rate = std::strtol(args[0].c_str(), nullptr, 10);
  const long dst_rate = std::strtol(args[1].c_str(), nullptr, 10);
  const double freq = args.size() == 3 ? std::strtod(args[2].c_str(), nullptr) : 440.0;
  // The lower bound also keeps both frame sizes at 1 or more, so the ratio below never divides by
  // zero.
  if (src_rate < 100 || dst_rate < 100 || src_rate > 384000 || dst_rate > 384000) {
    return velquin_dev::fail("rates must be between 100 and 384000 Hz");
  }
  // A frame is a hundredth of a second, rounded down: 44100 gives 441 samples and 22050 gives 220.
  // The ratio below follows these counts, not the rates.
  const std::size_t src_frames = static_cast<std::size_t>(src_rate / 100);
  const std::size_t dst_frames = static_cast<std::size_t>(dst_rate / 100);
  try {
    kalmet::common_audio::PushSincResampler resampler(src_frames, dst_frames);
    const double ratio = double(src_frames) / double(dst_frames);
    // For 48000 to 16000 the frames are 480 and 160 and the ratio is 3, so primed is floor(464 /
    // 3) = 154 and lag is 480 - 462 = 18 source samples.
    const double primed = std::floor((double(src_frames) - 16) / ratio);
    const double lag = double(src_frames) - primed * ratio;
    std::vector<float> src(src_frames), dst(dst_frames);
    double worst = 0;
    const double pi = 3.14159265358979323846;
    for (std::size_t frame = 0; frame < 50; ++frame) {
      for (std::size_t t = 0; t < src_frames; ++t) {
        // The sample index runs on across frames, so the sine has no phase jump at a frame
        // boundary.
        src[t] = static_cast<float>(std::sin(2 * pi * freq * double(frame * src_frames + t) / src_rate));
      }
      resampler.resample(src, dst);
      for (std::size_t j = 0; j < dst_frames; ++j) {
        // Maps an output sample to its moment in the source. With ratio 3 and lag 18, output 28
        // falls at 66 and is the first one compared; earlier ones lie below 64 and are skipped as
        // the start-up stretch.
        const double source_time = double(frame * dst_frames + j) * ratio - lag;
        if (source_time < 64) continue;
        worst = std::max(worst, std::abs(dst[j] - std::sin(2 * pi * freq * source_time / src_rate)));
      }
    }
    ordered_json j;
    j["source_frames"] = src_frames;
    j["destination_frames"] = dst_frames;
    j["lag_source_samples"] = lag;
    j["max_error"] = worst;
    velquin_dev::print_json_line(j.dump());
    return 0;
  } catch (const std::exception& e) {
    return velquin_dev::fail(e.what());
  }
}

const velquin_dev::Registrar r_info("kalmet-info", "kalmet-info", kalmet_info);
const velquin_dev::Registrar r_resample(
    "kalmet-resample", "kalmet-resample SOURCE_RATE DESTINATION_RATE [FREQUENCY_HZ]",
    kalmet_resample);

}  // namespace
