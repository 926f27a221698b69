#include "audio_processing/kalmet_engine.h"

#include <algorithm>
#include <exception>

#include "kalmet/audio_processing.h"
#include "platform/events.h"

namespace audio_processing {

namespace {

std::atomic<std::uint64_t> g_failures{0};

class KalmetEngine final : public FrameEngine {
 public:
  KalmetEngine() : config_(kalmet::AudioProcessingConfig::live()), engine_(config_) {}

  vq::Result<void, std::string> process_render(std::span<const float> render, std::span<float> scratch) override {
    const std::span<const float> src[1] = {render};
    const std::span<float> dst[1] = {scratch};
    const auto& fmt = config_.render_format;
    if (auto e = kalmet::check_stream_formats(src, fmt, fmt, dst)) return vq::fail(e->message());
    try {
      engine_.process_reverse_stream(src, fmt, fmt, dst);
    } catch (const std::exception& e) {
      return failed(e.what());
    }
    return {};
  }

  vq::Result<void, std::string> process_capture(std::span<const float> capture, std::span<float> out) override {
    const std::span<const float> src[1] = {capture};
    const std::span<float> dst[1] = {out};
    const auto& fmt = config_.capture_format;
    if (auto e = kalmet::check_stream_formats(src, fmt, fmt, dst)) return vq::fail(e->message());
    try {
      engine_.process_stream(src, fmt, fmt, dst);
    } catch (const std::exception& e) {
      // The frame goes on uncleaned; the caller uses the raw microphone frame.
      std::copy(capture.begin(), capture.end(), out.begin());
      return failed(e.what());
    }
    return {};
  }

 private:
  vq::Result<void, std::string> failed(const char* what) {
    const std::uint64_t n = g_failures.fetch_add(1) + 1;
    if (n == 1 || n % 1000 == 0) {
      diag::warn("kalmet::audio_processing_impl", "engine failure; frame passed through uncleaned",
                 {{"error", std::string(what)}, {"failures", std::to_string(n)}});
    }
    return vq::fail(std::string(what));
  }

  kalmet::AudioProcessingConfig config_;
  kalmet::AudioProcessing engine_;
};

}  // namespace

std::unique_ptr<FrameEngine> make_engine(bool noise_suppression) {
  if (noise_suppression) {
    diag::warn("kalmet::audio_processing_impl",
               "noise suppression is not available in this build; echo cancellation only", {});
  }
  return std::make_unique<KalmetEngine>();
}

std::uint64_t engine_failures() { return g_failures.load(); }

}  // namespace audio_processing
