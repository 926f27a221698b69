// velquin-dev engine: the whole audio processing engine, configured exactly as a live session
// (48 kHz mono, 10 ms frames, system audio as render before the microphone as capture; --ns adds
// the noise suppressor as the live configuration's option would, though no session turns it on),
// over a system-audio file and a microphone file.
// Prints the delay, the linear and overall echo return loss enhancement over the echo-only
// stretches given, and the cost per frame.
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "wav_args.h"
#include "kalmet/engine_run.h"
#include "kalmet_aec3/wav16.h"
#include "platform/files.h"

namespace {

using nlohmann::ordered_json;
namespace er = kalmet::engine_run;

// Parses the command line into two input paths, an output path and a list of echo-only stretches,
// then reads both recordings at 48 kHz and runs the engine over them once. The processed signal is
// written to disk first, and one JSON line with the measurements follows. Seconds are turned into
// sample indices in one place, options.echo_only, which serves both the engine and the overall
// figure computed here, so the two describe the same samples.
constexpr const char* kUsage =
    "engine --render FAR.wav --capture MIC.wav --out OUT.wav [--ns] [--echo-only START-END]... "
    "(seconds; --echo-only-from S --echo-only-to S is one stretch)";

// "START-END" in seconds, START before END.
bool parse_stretch(const std::string& text, std::pair<double, double>& out) {
  // The search starts at index 1 so that a leading minus sign is not taken for the separator.
  // "12-15.5" splits into "12" and "15.5", while "-5" has no separator and is refused.
  const auto dash = text.find('-', 1);
  if (dash == std::string::npos) return false;
  return velquin_dev::parse_seconds(text.substr(0, dash), out.first) &&
         velquin_dev::parse_seconds(text.substr(dash + 1), out.second) &&
         out.first < out.second;
}

int engine(const std::vector<std::string>& args) {
  std::string render_path, capture_path, out_path;
  bool noise_suppression = false;
  std::vector<std::pair<double, double>> stretches;
  std::optional<double> from_s, to_s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but stands last matches no branch and ends in the usage error,
    // so args[i + 1] is read only when it exists.
    const bool has_value = i + 1 < args.size();
    if (a == "--ns") {
      noise_suppression = true;
    } else if (a == "--render" && has_value) {
      render_path = args[++i];
    } else if (a == "--capture" && has_value) {
      capture_path = args[++i];
    } else if (a == "--out" && has_value) {
      out_path = args[++i];
    } else if (a == "--echo-only" && has_value) {
      std::pair<double, double> s;
      // The value is read in place and i moves past it only after it parses, so the error message
      // can still quote it.
      if (!parse_stretch(args[i + 1], s)) {
        return velquin_dev::fail("--echo-only needs START-END in seconds with START before END, got \"" +
                                 args[i + 1] + "\"");
      }
      stretches.push_back(s);
      ++i;
    } else if ((a == "--echo-only-from" || a == "--echo-only-to") && has_value) {
      double s = 0.0;
      if (!velquin_dev::parse_seconds(args[i + 1], s)) {
        return velquin_dev::fail(a + " needs a number of seconds, got \"" + args[i + 1] + "\"");
      }
      (a == "--echo-only-from" ? from_s : to_s) = s;
      ++i;
    } else {
      return velquin_dev::fail(std::string("usage: ") + kUsage);
    }
  }
  if (render_path.empty() || capture_path.empty() || out_path.empty()) {
    return velquin_dev::fail(std::string("usage: ") + kUsage);
  }
  // The two options may come in either order, so their pairing can be checked only once the loop
  // is over. A repeated one keeps its last value.
  if (from_s.has_value() != to_s.has_value()) {
    return velquin_dev::fail("--echo-only-from and --echo-only-to go together");
  }
  if (from_s) {
    if (*from_s >= *to_s) return velquin_dev::fail("--echo-only-from must be before --echo-only-to");
    // Appended after the --echo-only stretches, so it comes last in echo_only_s wherever it stood
    // on the command line.
    stretches.emplace_back(*from_s, *to_s);
  }

  // Index 0 holds the render signal and index 1 the capture signal; the engine call and the energy
  // sums below rely on that order.
  std::vector<float> signals[2];
  if (auto error = velquin_dev::read_render_and_capture(render_path, capture_path, 48000, signals)) {
    return velquin_dev::fail(*error);
  }
  try {
    er::Options options;
    options.time_frames = true;
    options.noise_suppression = noise_suppression;
    for (const auto& [from, to] : stretches) {
      // The cast drops any fraction of a sample. 1.5 to 2 seconds becomes 72000 to 96000, with the
      // end index excluded by the loop below.
      options.echo_only.emplace_back(static_cast<std::size_t>(from * 48000.0), static_cast<std::size_t>(to * 48000.0));
    }
    const er::Report report = er::run(signals[0], signals[1], options);
    const std::size_t n = report.output.size();
    // Written before any JSON is built, so a failed write ends the command without printing a
    // report.
    auto written = platform::files::write_file_atomic(out_path, kalmet::aec3::wav16::encode_at(report.output, 48000));
    if (!written.ok()) return velquin_dev::fail(written.error());

    ordered_json j;
    j["noise_suppression"] = noise_suppression;
    j["samples"] = n;
    // Rounds up, so a partial last frame counts: with 480-sample frames, 1000 samples give (1000 +
    // 479) / 480 = 3.
    j["frames"] = (n + er::kFrame - 1) / er::kFrame;
    // The key stays in the output as null when the engine reports no delay.
    j["delay_ms"] = report.delay_ms ? ordered_json(*report.delay_ms) : ordered_json();
    j["processed_blocks"] = report.processed_blocks;
    j["capture_blocks"] = report.capture_blocks;
    if (!stretches.empty()) {
      // Overall: microphone over output energy across all stretches, full band.
      double e_in = 0.0, e_out = 0.0;
      ordered_json list = ordered_json::array();
      for (std::size_t k = 0; k < stretches.size(); ++k) {
        // options.echo_only was filled in the order of stretches, so index k names the same
        // stretch in both.
        const auto [from, to] = options.echo_only[k];
        // The end is clipped to the output length, and a stretch that starts beyond it adds
        // nothing. Samples shared by overlapping stretches are counted once for each.
        for (std::size_t i = from; i < std::min(to, n); ++i) {
          e_in += double(signals[1][i]) * signals[1][i];
          e_out += double(report.output[i]) * report.output[i];
        }
        list.push_back({stretches[k].first, stretches[k].second});
      }
      j["echo_only_s"] = list;
      j["linear_erle_db"] = report.linear_erle_db ? ordered_json(*report.linear_erle_db) : ordered_json();
      // The sums are energies, hence the factor 10: microphone energy 100 times the output energy
      // gives 20 dB. If either sum is zero the ratio has no finite logarithm, and null is printed
      // instead.
      j["erle_db"] = e_in > 0.0 && e_out > 0.0 ? ordered_json(10.0 * std::log10(e_in / e_out)) : ordered_json();
    }
    const er::CostSummary cost = er::summarize(report.frame_ms);
    ordered_json c;
    c["mean_ms"] = cost.mean_ms;
    c["p99_ms"] = cost.p99_ms;
    c["max_ms"] = cost.max_ms;
    j["frame_cost"] = c;
    velquin_dev::print_json_line(j.dump());
    return 0;
  } catch (const std::exception& e) {
    return velquin_dev::fail(e.what());
  }
}

const velquin_dev::Registrar r_engine("engine", kUsage, engine);

}  // namespace
