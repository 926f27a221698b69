/*
 * Adapts the kalmet audio processor to the FrameEngine interface and keeps a stream going across
 * engine faults. Each call checks the format, rebuilds the engine if an earlier fault removed it,
 * screens the samples and only then runs the engine. Render and capture calls share one engine, so
 * a fault on either path also resets what the other has built up. Failures from all engines meet
 * in one process-wide counter, and the engine's own reports go to the event log.
 */
#include "audio_processing/kalmet_engine.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "kalmet/audio_processing.h"
#include "kalmet/diagnostics.h"
#include "platform/events.h"

namespace audio_processing {

namespace {

// Shared by every engine in the process and never reset; atomic, so engines on different threads
// lose no count.
std::atomic<std::uint64_t> g_failures{0};

bool all_finite(std::span<const float> frame) {
  for (float v : frame) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// An unprocessable frame (a non-finite sample, or an engine fault) passes through uncleaned and
// is counted; a non-finite sample never reaches the engine, whose adaptive filters it would
// poison for the rest of the session, and an engine fault rebuilds the engine so the next frame
// starts from a consistent state.
class KalmetEngine final : public FrameEngine {
 public:
  // Construction here is not guarded: an exception from the engine reaches the caller of
  // make_engine, unlike one in rebuild(), which becomes false.
  explicit KalmetEngine(bool noise_suppression) : config_(kalmet::AudioProcessingConfig::live(noise_suppression)) {
    engine_.emplace(config_);
  }

  vq::Result<void, std::string> process_render(std::span<const float> render, std::span<float> scratch) override {
    const std::span<const float> src[1] = {render};
    const std::span<float> dst[1] = {scratch};
    const auto& fmt = config_.render_format;
    // A rejected format returns without going through failed(), so it is neither counted nor
    // logged.
    if (auto e = kalmet::check_stream_formats(src, fmt, fmt, dst)) return vq::fail(e->message());
    if (!engine_ && !rebuild()) return failed("the engine could not be rebuilt");
    if (!all_finite(render)) return failed("non-finite sample in the system audio frame");
    try {
      engine_->process_reverse_stream(src, fmt, fmt, dst);
    } catch (const std::exception& e) {
      // An empty engine_ is the signal to rebuild: the next call on either path sees it and
      // constructs a new one.
      engine_.reset();
      return failed(e.what());
    }
    return {};
  }

  vq::Result<void, std::string> process_capture(std::span<const float> capture, std::span<float> out) override {
    const std::span<const float> src[1] = {capture};
    const std::span<float> dst[1] = {out};
    const auto& fmt = config_.capture_format;
    if (auto e = kalmet::check_stream_formats(src, fmt, fmt, dst)) return vq::fail(e->message());
    if (!engine_ && !rebuild()) {
      pass_through(capture, out);
      return failed("the engine could not be rebuilt");
    }
    if (!all_finite(capture)) {
      pass_through(capture, out);
      return failed("non-finite sample in the microphone frame");
    }
    try {
      engine_->process_stream(src, fmt, fmt, dst);
    } catch (const std::exception& e) {
      // The engine may have written part of the frame before it threw, so the whole output is
      // overwritten with the microphone samples.
      pass_through(capture, out);
      engine_.reset();
      return failed(e.what());
    }
    return {};
  }

 private:
  // The microphone as it came, with non-finite samples silenced.
  static void pass_through(std::span<const float> capture, std::span<float> out) {
    // For example 0.2, NaN, -0.1 comes out as 0.2, 0, -0.1.
    for (std::size_t i = 0; i < std::min(capture.size(), out.size()); ++i) {
      out[i] = std::isfinite(capture[i]) ? capture[i] : 0.0f;
    }
  }

  // A fresh engine after a fault; its adaptive state starts again.
  bool rebuild() {
    try {
      engine_.emplace(config_);
      return true;
    } catch (const std::exception&) {
      engine_.reset();
      return false;
    }
  }

  // Counts the failure and turns the reason into the error result. The log is thinned so that a
  // fault repeating on every frame cannot flood it: failures 1, 1000, 2000 and so on are written,
  // counted over all engines.
  vq::Result<void, std::string> failed(const char* what) {
    // fetch_add returns the count before the addition, hence the + 1.
    const std::uint64_t n = g_failures.fetch_add(1) + 1;
    if (n == 1 || n % 1000 == 0) {
      diag::warn("kalmet::audio_processing_impl", "engine failure; frame passed through uncleaned",
                 {{"error", std::string(what)}, {"failures", std::to_string(n)}});
    }
    return vq::fail(std::string(what));
  }

  kalmet::AudioProcessingConfig config_;
  // Empty after a fault or a failed rebuild, so check it before use.
  std::optional<kalmet::AudioProcessing> engine_;
};

}  // namespace

namespace {
void to_events(const kalmet::diagnostics::Report& r) {
  std::vector<diag::Field> fields;
  fields.reserve(r.fields.size());
  for (const auto& [key, value] : r.fields) fields.emplace_back(std::string(key), value);
  // Error stays Error; every other level is logged as Warn.
  diag::emit(r.level == kalmet::diagnostics::Level::Error ? diag::Level::Error : diag::Level::Warn, r.target,
             r.message, std::move(fields));
}
}  // namespace

void connect_engine_diagnostics() {
  static std::once_flag once;
  std::call_once(once, [] { kalmet::diagnostics::set_hook(&to_events); });
}

std::unique_ptr<FrameEngine> make_engine(bool noise_suppression) {
  // Connected before the engine is built, so reports raised during its construction are logged
  // too.
  connect_engine_diagnostics();
  return std::make_unique<KalmetEngine>(noise_suppression);
}

std::uint64_t engine_failures() { return g_failures.load(); }

}  // namespace audio_processing
