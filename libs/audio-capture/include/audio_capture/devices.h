// The system's contact with the sound hardware: device listing, capture streams (an output is
// recorded by loopback) and the current peak level of an output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_capture/stream.h"
#include "platform/audio.h"
#include "platform/result.h"

namespace audio_capture {

using platform::audio::DeviceInfo;
using platform::audio::DeviceKind;
using platform::audio::FormatInfo;

inline constexpr const char* kDevicesTarget = "audio_capture::devices";

// The device operations the live pipeline uses. Errors are texts "audio backend error: {}".
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual vq::Result<std::vector<DeviceInfo>, std::string> list_devices() = 0;
  virtual vq::Result<std::unique_ptr<CaptureStream>, std::string> open_stream(const std::string& id, DeviceKind kind) = 0;
  virtual std::optional<float> output_peak(const std::string& id) = 0;
  // Whether the sound server answered the latest request: false after one it could not be
  // reached for or left unanswered in time (its absence, not a device's failure).
  virtual bool server_answered() { return true; }
};

using SharedCaptureBackend = std::shared_ptr<CaptureBackend>;

// Outputs first, then inputs; the facility's text on failure (no prefix).
vq::Result<std::vector<DeviceInfo>, std::string> list_audio_devices(platform::audio::Facility& facility);
// Opens and starts a capture stream; the facility's text on failure (no prefix).
vq::Result<std::unique_ptr<CaptureStream>, std::string> open_capture_stream(
    const std::shared_ptr<platform::audio::Facility>& facility, const std::string& id, DeviceKind kind);
// The output's current peak (0..1), or nothing when it cannot be read.
std::optional<float> output_peak_level(platform::audio::Facility& facility, const std::string& id);

// CaptureBackend over an audio device facility.
class FacilityBackend final : public CaptureBackend {
 public:
  explicit FacilityBackend(std::shared_ptr<platform::audio::Facility> facility);
  vq::Result<std::vector<DeviceInfo>, std::string> list_devices() override;
  vq::Result<std::unique_ptr<CaptureStream>, std::string> open_stream(const std::string& id, DeviceKind kind) override;
  std::optional<float> output_peak(const std::string& id) override;
  bool server_answered() override;
  const std::shared_ptr<platform::audio::Facility>& facility() const { return facility_; }

 private:
  std::shared_ptr<platform::audio::Facility> facility_;
};

// The backend over this machine's sound server (PulseAudio or PipeWire's PulseAudio server).
SharedCaptureBackend make_system_backend();

}  // namespace audio_capture
