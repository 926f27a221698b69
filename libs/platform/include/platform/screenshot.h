// Pictures of the screen. The Linux backend reads the X server of $DISPLAY (shared memory when
// the server offers it, else a plain image request); the fake crops a picture a test set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// 8-bit RGB, rows top to bottom, 3 bytes per pixel, no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The rectangle at (x, y) of the given size, in physical pixels of the whole screen.
  // Fails with "the screen could not be captured" (or "bad capture buffer" when the server's
  // picture is not the size asked for). `read`, when given, is called once the server has
  // handed the picture over, before it is converted: what was taken off the screen for the
  // picture can go back then. It is not called when the capture fails before.
  virtual vq::Result<RgbImage, std::string> capture(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                    std::uint32_t height, const std::function<void()>& read) = 0;
  vq::Result<RgbImage, std::string> capture(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    return capture(x, y, width, height, {});
  }
};

// Keeps one connection for its captures (from any thread, one at a time), made again when lost.
std::shared_ptr<ScreenCapture> x11_screen_capture();

// Width and height of the X screen of $DISPLAY; none without a display.
std::optional<std::pair<std::uint32_t, std::uint32_t>> x11_screen_size();

class FakeScreenCapture : public ScreenCapture {
 public:
  // The whole screen; captures crop it (a rectangle outside it fails like a refused capture).
  void set_screen(RgbImage screen);
  // Every capture fails with this text (none: captures work again).
  void fail_with(std::optional<std::string> text);
  int calls() const;
  using ScreenCapture::capture;
  vq::Result<RgbImage, std::string> capture(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                            const std::function<void()>& read) override;

 private:
  mutable std::mutex mutex_;
  RgbImage screen_;
  std::optional<std::string> failure_;
  int calls_ = 0;
};

}  // namespace platform
