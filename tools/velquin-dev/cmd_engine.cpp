// velquin-dev engine: the whole audio processing engine, configured exactly as a live session
// (48 kHz mono, 10 ms frames), over a system-audio file and a microphone file. Prints the
// delay, the linear and overall echo return loss enhancement over an echo-only stretch, and
// the cost per frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "kalmet/audio_processing.h"
#include "kalmet_aec3/wav16.h"
#include "platform/files.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* kUsage =
    "engine --render FAR.wav --capture MIC.wav --out OUT.wav [--ns] "
    "[--echo-only-from S --echo-only-to S]";

bool parse_seconds(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && out >= 0.0 && out < 1e7;
}

ordered_json ratio_db(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) return ordered_json();
  return 10.0 * std::log10(a / b);
}

int engine(const std::vector<std::string>& args) {
  std::string render_path, capture_path, out_path;
  std::optional<double> from_s, to_s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--ns") {
      return velquin_dev::fail("the noise suppressor is not part of the engine yet; run without --ns");
    } else if (a == "--render" && has_value) {
      render_path = args[++i];
    } else if (a == "--capture" && has_value) {
      capture_path = args[++i];
    } else if (a == "--out" && has_value) {
      out_path = args[++i];
    } else if ((a == "--echo-only-from" || a == "--echo-only-to") && has_value) {
      double s = 0.0;
      if (!parse_seconds(args[i + 1], s)) {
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
  if (from_s.has_value() != to_s.has_value()) {
    return velquin_dev::fail("--echo-only-from and --echo-only-to go together");
  }
  if (from_s && *from_s >= *to_s) return velquin_dev::fail("--echo-only-from must be before --echo-only-to");

  std::vector<float> signals[2];
  const std::string* paths[2] = {&render_path, &capture_path};
  for (int k = 0; k < 2; ++k) {
    auto bytes = platform::files::read_file(*paths[k]);
    if (!bytes.ok()) return velquin_dev::fail(bytes.error());
    auto decoded = kalmet::aec3::wav16::decode_at(bytes.value(), 48000);
    if (!decoded.error.empty()) return velquin_dev::fail(*paths[k] + ": " + decoded.error);
    signals[k] = std::move(decoded.samples);
  }
  try {
    constexpr std::size_t kFrame = 480;
    const std::size_t n = std::min(signals[0].size(), signals[1].size());
    const std::size_t frames = (n + kFrame - 1) / kFrame;
    const auto config = kalmet::AudioProcessingConfig::live();
    kalmet::AudioProcessing ap(config);
    std::vector<float> x(kFrame), y(kFrame), o(kFrame), sink(kFrame);
    std::vector<float> output(frames * kFrame, 0.0f);
    std::vector<double> costs;
    costs.reserve(frames);
    const std::size_t from = from_s ? static_cast<std::size_t>(*from_s * 48000.0) : 0;
    const std::size_t to = to_s ? static_cast<std::size_t>(*to_s * 48000.0) : 0;
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t i = 0; i < kFrame; ++i) {
        const std::size_t k = f * kFrame + i;
        x[i] = k < n ? signals[0][k] / 32768.0f : 0.0f;
        y[i] = k < n ? signals[1][k] / 32768.0f : 0.0f;
      }
      const std::span<const float> xs[1] = {x}, ys[1] = {y};
      const std::span<float> os[1] = {o}, ss[1] = {sink};
      const bool measuring = from_s && f * kFrame >= from && (f + 1) * kFrame <= to;
      const_cast<kalmet::EchoCanceller3*>(ap.echo_canceller())->set_measuring(measuring);
      const auto t0 = std::chrono::steady_clock::now();
      if (auto e = kalmet::check_stream_formats(xs, config.render_format, config.render_format, ss)) {
        return velquin_dev::fail(e->message());
      }
      ap.process_reverse_stream(xs, config.render_format, config.render_format, ss);
      ap.process_stream(ys, config.capture_format, config.capture_format, os);
      costs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      for (std::size_t i = 0; i < kFrame; ++i) output[f * kFrame + i] = o[i] * 32768.0f;
    }
    output.resize(n);
    auto written = platform::files::write_file_atomic(out_path, kalmet::aec3::wav16::encode_at(output, 48000));
    if (!written.ok()) return velquin_dev::fail(written.error());

    const kalmet::EchoCanceller3& ec = *ap.echo_canceller();
    ordered_json j;
    j["samples"] = n;
    j["frames"] = frames;
    const auto delay = ec.canceller().linear_stage().delay_samples();
    // Band-rate (16 kHz) samples from the delay estimator.
    j["delay_ms"] = delay ? ordered_json(double(delay->delay) / 16.0) : ordered_json();
    j["processed_blocks"] = ec.processed_blocks();
    j["capture_blocks"] = ec.capture_blocks();
    if (from_s) {
      double e_in = 0.0, e_out = 0.0;
      for (std::size_t k = from; k < std::min(to, n); ++k) {
        e_in += double(signals[1][k]) * signals[1][k];
        e_out += double(output[k]) * output[k];
      }
      j["linear_erle_db"] = ratio_db(ec.measured_capture_energy(), ec.measured_linear_energy());
      j["erle_db"] = ratio_db(e_in, e_out);
    }
    std::vector<double> sorted = costs;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0.0;
    for (double c : sorted) sum += c;
    ordered_json cost;
    cost["mean_ms"] = sorted.empty() ? 0.0 : sum / double(sorted.size());
    cost["p99_ms"] = sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    cost["max_ms"] = sorted.empty() ? 0.0 : sorted.back();
    j["frame_cost"] = cost;
    velquin_dev::print_json_line(j.dump());
    return 0;
  } catch (const std::exception& e) {
    return velquin_dev::fail(e.what());
  }
}

const velquin_dev::Registrar r_engine("engine", kUsage, engine);

}  // namespace
