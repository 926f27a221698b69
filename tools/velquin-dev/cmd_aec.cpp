// velquin-dev aec: runs the echo canceller (the whole canceller, or with --linear only its linear
// stage) over a far-end and a microphone file (mono 16 kHz) and reports the estimated delay and, over a far-end-only stretch, the echo return
// loss enhancement.
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "wav_args.h"
#include "kalmet_aec3/frame_driver.h"
#include "kalmet_aec3/linear_run.h"
#include "kalmet_aec3/wav16.h"
#include "platform/files.h"

namespace {

using nlohmann::ordered_json;

// Shared by the argument checks in aec and by the registration at the end, so the usage failure
// and the registered text cannot drift apart.
constexpr const char* kUsage =
    "aec --render FAR.wav --capture MIC.wav --out OUT.wav [--linear] "
    "[--echo-only-from S --echo-only-to S]";

// The whole canceller over 16 kHz signals; output[i] belongs to capture[i] up to the two blocks
// of latency (framing and overlap-add), which are removed.
std::vector<float> run_full(const std::vector<float>& render, const std::vector<float>& capture,
                            const kalmet::aec3::LinearRunOptions& options) {
  // At 16 kHz a frame of 160 samples is 10 ms. The latency of 128 samples is counted in samples,
  // not frames, so it does not fall on a frame boundary.
  constexpr std::size_t kFrame = 160, kLatency = 128;
  const std::size_t n = std::min(render.size(), capture.size());
  // Rounds up so that a partial last frame is still processed: n = 1000 gives 1159 / 160 = 7
  // frames, or 1120 samples, of which the last 120 are zero padding.
  const std::size_t frames = (n + kFrame - 1) / kFrame;
  kalmet::aec3::EchoCancellerFrameProcessor p(options.config, 16000, options.backend);
  // The extra kLatency samples keep the range returned below inside the vector: with n = 1120 it
  // ends at 1248, which is exactly the size allocated here.
  std::vector<float> out(frames * kFrame + kLatency, 0.0f), r(kFrame), c(kFrame);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      const std::size_t k = f * kFrame + i;
      r[i] = k < n ? render[k] : 0.0f;
      c[i] = k < n ? capture[k] : 0.0f;
    }
    // One processor takes the frames in order, and each call fills its own 160-sample slot of out.
    p.process(r, c, std::span<float>(out.data() + f * kFrame, kFrame));
  }
  return std::vector<float>(out.begin() + kLatency, out.begin() + kLatency + n);
}

// Parses the options, checks them together, then runs the linear stage and, unless --linear is
// given, the full canceller over the same two signals. Every failure leaves through
// velquin_dev::fail, including exceptions thrown while processing.
int aec(const std::vector<std::string>& args) {
  std::string render_path, capture_path, out_path;
  bool linear = false;
  kalmet::aec3::LinearRunOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that comes last without its value matches none of the branches that need one and
    // ends in the usage failure.
    const bool has_value = i + 1 < args.size();
    if (a == "--linear") {
      linear = true;
    } else if (a == "--render" && has_value) {
      render_path = args[++i];
    } else if (a == "--capture" && has_value) {
      capture_path = args[++i];
    } else if (a == "--out" && has_value) {
      out_path = args[++i];
    } else if ((a == "--echo-only-from" || a == "--echo-only-to") && has_value) {
      double s = 0.0;
      // The value is read at i + 1 without advancing, so that the error text can quote it; i moves
      // past it only after it has parsed.
      if (!velquin_dev::parse_seconds(args[i + 1], s)) {
        return velquin_dev::fail(a + " needs a number of seconds, got \"" + args[i + 1] + "\"");
      }
      (a == "--echo-only-from" ? options.echo_only_from_s : options.echo_only_to_s) = s;
      ++i;
    } else {
      return velquin_dev::fail(std::string("usage: ") + kUsage);
    }
  }
  if (render_path.empty() || capture_path.empty() || out_path.empty()) {
    return velquin_dev::fail(std::string("usage: ") + kUsage);
  }
  // Both or neither: the later checks and the loss computation dereference the two together.
  if (options.echo_only_from_s.has_value() != options.echo_only_to_s.has_value()) {
    return velquin_dev::fail("--echo-only-from and --echo-only-to go together");
  }
  // Equal bounds are refused as well, since they would leave an empty stretch to measure.
  if (options.echo_only_from_s && *options.echo_only_from_s >= *options.echo_only_to_s) {
    return velquin_dev::fail("--echo-only-from must be before --echo-only-to");
  }

  std::vector<float> signals[2];
  if (auto error = velquin_dev::read_render_and_capture(render_path, capture_path, 16000, signals)) {
    return velquin_dev::fail(*error);
  }
  try {
    // Runs in both modes, because the delay, its quality and the block counts in the report come
    // from here even when the output is replaced below.
    auto report = kalmet::aec3::run_linear(signals[0], signals[1], options);
    if (!linear) {
      // Full canceller: the same linear stage followed by residual echo suppression.
      report.output = run_full(signals[0], signals[1], options);
      // The figure from run_linear describes the linear output, so it is computed again for the
      // full one. The capture is cut to the output's length, because run_full stops at the shorter
      // input. Seconds become sample indexes: 1.5 s is 24000.
      if (options.echo_only_from_s && options.echo_only_to_s) {
        const std::size_t n = report.output.size();
        report.erle_db = kalmet::aec3::erle_db(std::span<const float>(signals[1]).first(n), report.output,
                                              static_cast<std::size_t>(*options.echo_only_from_s * 16000.0),
                                              static_cast<std::size_t>(*options.echo_only_to_s * 16000.0));
      }
    }
    // Written before anything is printed, so a report line on stdout means that the output file is
    // in place.
    auto written = platform::files::write_file_atomic(out_path, kalmet::aec3::wav16::encode(report.output));
    if (!written.ok()) return velquin_dev::fail(written.error());
    ordered_json j;
    j["stage"] = linear ? "linear" : "full";
    j["linear_requested"] = linear;
    j["samples"] = report.output.size();
    j["capture_blocks"] = report.capture_blocks;
    // A default-constructed ordered_json is null, so a value that was not obtained appears as null
    // and its key is still there.
    j["delay_samples"] = report.delay_samples ? ordered_json(*report.delay_samples) : ordered_json();
    j["delay_quality"] =
        report.quality ? ordered_json(*report.quality == kalmet::aec3::DelayQuality::Refined ? "refined" : "coarse")
                       : ordered_json();
    j["blocks_to_first_estimate"] =
        report.blocks_to_first_estimate ? ordered_json(*report.blocks_to_first_estimate) : ordered_json();
    j["erle_db"] = report.erle_db ? ordered_json(*report.erle_db) : ordered_json();
    velquin_dev::print_json_line(j.dump());
    return 0;
  } catch (const std::exception& e) {
    return velquin_dev::fail(e.what());
  }
}

// A namespace-scope object: its constructor registers the command during static initialisation,
// with no call from elsewhere in this file.
const velquin_dev::Registrar r_aec("aec", kUsage, aec);

}  // namespace
