/*
 * Cuts rectangles out of a preset image that stores three values per pixel, row after row without
 * padding, and counts each capture attempt, including those that fail.
 */
#include "platform/screenshot.h"

#include <algorithm>

namespace platform {

void FakeScreenCapture::set_screen(RgbImage screen) {
  std::lock_guard lock(mutex_);
  screen_ = std::move(screen);
}

void FakeScreenCapture::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

int FakeScreenCapture::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

vq::Result<RgbImage, std::string> FakeScreenCapture::capture(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                             std::uint32_t height, const std::function<void()>& read) {
  std::unique_lock lock(mutex_);
  ++calls_;
  if (failure_) return vq::fail(*failure_);
  // Summed in 64 bits because 32 would wrap: x 10 with width 4294967295 would give 9 and pass the
  // bounds check.
  const std::int64_t right = static_cast<std::int64_t>(x) + width;
  const std::int64_t bottom = static_cast<std::int64_t>(y) + height;
  if (x < 0 || y < 0 || width == 0 || height == 0 || right > screen_.width || bottom > screen_.height) {
    return vq::fail(std::string("the screen could not be captured"));
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t row = 0; row < height; ++row) {
    // Index of the row's first value: on a screen 100 wide, x 2, y 1 and row 0 give (1 * 100 + 2)
    // * 3 = 306.
    const std::size_t from = (static_cast<std::size_t>(y + row) * screen_.width + static_cast<std::size_t>(x)) * 3;
    std::copy_n(screen_.pixels.begin() + static_cast<std::ptrdiff_t>(from), static_cast<std::size_t>(width) * 3,
                out.pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * width * 3));
  }
  // The callback runs unlocked, so it may call this object; the pixels are already copied, so a
  // new screen set there does not alter the result.
  lock.unlock();
  if (read) read();
  return out;
}

}  // namespace platform
