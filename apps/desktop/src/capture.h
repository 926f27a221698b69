// Screenshots for questions: a picture of the monitor the overlay stands on, without the
// overlay, scaled down and kept as a JPEG data URL until the next question takes it
// (ask_start) or the user discards it (discard_screenshot).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ipc/command_table.h"
#include "platform/result.h"
#include "platform/screenshot.h"

namespace desktop {

class App;
class Overlay;
class WindowPort;

// The screenshot held for the next question: at most one JPEG data URL, stored by a capture,
// taken by the ask that attaches it or by discard_screenshot.
class ShotHub {
 public:
  // Replaces what was held.
  void store(std::string data_url) {
    std::lock_guard lock(mutex_);
    shot_ = std::move(data_url);
  }
  // Takes the held screenshot out (the hub is then empty).
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(shot_);
    shot_.reset();
    return out;
  }
  bool holds() const {
    std::lock_guard lock(mutex_);
    return shot_.has_value();
  }
  // Held for a whole capture: overlapping captures run one after the other, so one never
  // puts the overlay back while another still photographs the screen.
  std::mutex& capture_mutex() { return capture_mutex_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> shot_;
  std::mutex capture_mutex_;
};

inline std::optional<std::string> take_screenshot(ShotHub& hub) { return hub.take(); }

// The reply of capture_screenshot.
struct ShotInfo {
  std::uint32_t width = 0;      // of the stored picture
  std::uint32_t height = 0;
  std::uint32_t kilobytes = 0;  // stored JPEG bytes div 1024
  std::string thumbnail;        // data URL of the preview
};

inline constexpr std::uint32_t kShotLongSide = 1600;
inline constexpr std::uint32_t kPreviewLongSide = 160;
inline constexpr int kShotQuality = 80;
inline constexpr int kPreviewQuality = 70;

// The size whose longer side is `limit` (each side rounded, at least 1); unchanged when the
// longer side is within the limit.
std::pair<std::uint32_t, std::uint32_t> scale_to_long_side(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t limit);

// Resized with a linear (triangle) filter.
platform::RgbImage resize_picture(const platform::RgbImage& picture, std::uint32_t width, std::uint32_t height);

struct EncodedJpeg {
  std::string data_url;  // "data:image/jpeg;base64," + base64 of the JPEG
  std::string bytes;     // the JPEG itself
};
// JPEG at the given quality (1-100), or the encoder's error text.
vq::Result<EncodedJpeg, std::string> encode_jpeg_data_url(const platform::RgbImage& picture, int quality);

// The body of capture_screenshot. The overlay is kept out of the picture: by its capture
// protection where the desktop has it, else by taking the window off the screen for the
// moment of the capture.
vq::Result<ShotInfo, std::string> capture_monitor_screenshot(Overlay& overlay, WindowPort& window, ShotHub& hub,
                                                             platform::ScreenCapture& screen);

// Registers capture_screenshot and discard_screenshot.
void register_shot_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
