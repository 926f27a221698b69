#include "capture.h"

#include <jpeglib.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include "app/app.h"
#include "app/environment.h"
#include "app/overlay.h"
#include "platform/files.h"

namespace desktop {

namespace {

// The longest wait for the screen to stop showing the overlay once it is taken off. Without
// compositing the server shows what lies below at once, so a look that finds no change within
// kSettle means the page matched it there. A compositing manager draws the screen without the
// overlay only when it next runs, which a busy machine may delay well past that: it is waited
// for, and kCompositorLimit only guards against one that never draws.
constexpr auto kSettle = std::chrono::milliseconds(150);
constexpr auto kCompositorLimit = std::chrono::seconds(2);
// How often the screen is looked at meanwhile.
constexpr auto kSettleLook = std::chrono::milliseconds(4);
// Without a compositing manager the windows below draw what the overlay covered themselves, once
// the server has shown their background: this long is left to them.
constexpr auto kRedrawBelow = std::chrono::milliseconds(30);
// A window that had the keyboard when it stepped off the screen gets it back from the window
// manager a moment after it is shown again (seconds on a busy machine). The shot is done only
// then, so that what the user types next reaches the overlay, not the desktop; the limit is for
// a window manager that does not give it back.
constexpr auto kKeyboardBackLimit = std::chrono::seconds(3);
constexpr auto kKeyboardLook = std::chrono::milliseconds(10);

// Small pieces of the screen in the middle of the page's rectangles (physical screen pixels,
// inside the monitor): where the overlay's own pixels are, so that a change there tells that
// the screen no longer shows it.
std::vector<ScreenBox> page_patches(const Overlay& overlay, const WindowPort& window, const MonitorInfo& m) {
  std::vector<ScreenBox> out;
  const auto box = window.window_box();
  if (!box) return out;
  const double s = window.scale_factor().value_or(1.0);
  constexpr std::int64_t kHalf = 12;
  for (const Rect& r : overlay.rects()) {
    if (out.size() == 4) break;
    if (r.backdrop) continue;  // not drawn on every screen: it tells nothing
    const double cx = box->left + (r.x + r.w / 2) * s, cy = box->top + (r.y + r.h / 2) * s;
    if (!std::isfinite(cx) || !std::isfinite(cy)) continue;
    const std::int64_t half_w = std::min<std::int64_t>(kHalf, static_cast<std::int64_t>(r.w * s / 2));
    const std::int64_t half_h = std::min<std::int64_t>(kHalf, static_cast<std::int64_t>(r.h * s / 2));
    const std::int64_t l = std::max<std::int64_t>(static_cast<std::int64_t>(cx) - half_w, m.x);
    const std::int64_t t = std::max<std::int64_t>(static_cast<std::int64_t>(cy) - half_h, m.y);
    const std::int64_t rr = std::min<std::int64_t>(static_cast<std::int64_t>(cx) + half_w, static_cast<std::int64_t>(m.x) + m.width);
    const std::int64_t b = std::min<std::int64_t>(static_cast<std::int64_t>(cy) + half_h, static_cast<std::int64_t>(m.y) + m.height);
    if (rr - l < 2 || b - t < 2) continue;
    out.push_back(ScreenBox{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t), static_cast<std::int32_t>(rr),
                            static_cast<std::int32_t>(b)});
  }
  return out;
}

std::optional<platform::RgbImage> read_patch(platform::ScreenCapture& screen, const ScreenBox& p) {
  auto got = screen.capture(p.left, p.top, static_cast<std::uint32_t>(p.right - p.left),
                            static_cast<std::uint32_t>(p.bottom - p.top));
  if (!got.ok()) return std::nullopt;
  return std::move(got).value();
}

// Whether a patch looks different now: a tenth of its pixels changed clearly.
bool changed(const platform::RgbImage& before, const platform::RgbImage& now) {
  if (before.pixels.size() != now.pixels.size()) return true;
  std::size_t moved = 0;
  for (std::size_t i = 0; i + 2 < now.pixels.size(); i += 3) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d += std::abs(static_cast<int>(now.pixels[i + c]) - static_cast<int>(before.pixels[i + c]));
    if (d > 48) ++moved;
  }
  return moved * 10 >= now.pixels.size() / 3;
}

// Waits until the screen stops showing the overlay that was just taken off: until the middle
// of one of its page's rectangles looks different from before (the compositing manager drew
// the frame without it, or the server showed what lies below), at most kSettle (kCompositorLimit
// on a composited screen); then, without compositing, the windows below get kRedrawBelow to draw
// themselves. Without rectangles to look at it waits kSettle.
void wait_until_off_screen(platform::ScreenCapture& screen, const std::vector<ScreenBox>& patches,
                           const std::vector<std::optional<platform::RgbImage>>& before, bool composited) {
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::duration limit =
      composited && !patches.empty() ? std::chrono::steady_clock::duration(kCompositorLimit) : kSettle;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(kSettleLook);
    for (std::size_t i = 0; i < patches.size() && !gone; ++i) {
      if (!before[i]) continue;
      auto now = read_patch(screen, patches[i]);
      gone = now && changed(*before[i], *now);
    }
  }
  if (!gone) {
    const auto left = limit - (std::chrono::steady_clock::now() - start);
    if (left > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(left);
    return;
  }
  if (!composited) std::this_thread::sleep_for(kRedrawBelow);
}

std::uint32_t round_side(float v) {
  const float r = std::round(v);  // half away from zero
  if (!(r >= 1.0f)) return 1;     // 0 (and NaN) become 1
  if (r >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

std::string base64(std::string_view bytes) {
  // Standard alphabet with "=" padding, no line breaks.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void ignore_jpeg_message(j_common_ptr) {}

// Plain C state only between setjmp and longjmp.
bool encode_jpeg(const platform::RgbImage& picture, int quality, unsigned char** out, unsigned long* size,
                 char* message) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.output_message = ignore_jpeg_message;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = picture.width;
  cinfo.image_height = picture.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(picture.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// The picture scaled down to a long side of `limit`; nothing when it fits already (a full
// monitor's picture is not copied for nothing).
std::optional<platform::RgbImage> shrunk(const platform::RgbImage& picture, std::uint32_t limit) {
  if (std::max(picture.width, picture.height) <= limit) return std::nullopt;
  auto [w, h] = scale_to_long_side(picture.width, picture.height, limit);
  return resize_picture(picture, w, h);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> scale_to_long_side(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t limit) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= limit) return {width, height};
  const float s = static_cast<float>(limit) / static_cast<float>(longer);
  return {round_side(static_cast<float>(width) * s), round_side(static_cast<float>(height) * s)};
}

platform::RgbImage resize_picture(const platform::RgbImage& picture, std::uint32_t width, std::uint32_t height) {
  platform::RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  stbir_resize_uint8_generic(picture.pixels.data(), static_cast<int>(picture.width), static_cast<int>(picture.height),
                             static_cast<int>(picture.width * 3), out.pixels.data(), static_cast<int>(width),
                             static_cast<int>(height), static_cast<int>(width * 3), 3, STBIR_ALPHA_CHANNEL_NONE, 0,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

vq::Result<EncodedJpeg, std::string> encode_jpeg_data_url(const platform::RgbImage& picture, int quality) {
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * 3) {
    return vq::fail(std::string("the picture to encode is empty or of the wrong size"));
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  const bool ok = encode_jpeg(picture, quality, &buffer, &size, message);
  EncodedJpeg out;
  if (ok) out.bytes.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) return vq::fail(std::string(message[0] ? message : "the JPEG encoder failed"));
  out.data_url = "data:image/jpeg;base64," + base64(out.bytes);
  return out;
}

vq::Result<ShotInfo, std::string> capture_monitor_screenshot(Overlay& overlay, WindowPort& window, ShotHub& hub,
                                                             platform::ScreenCapture& screen) {
  std::lock_guard serial(hub.capture_mutex());
  auto monitor = window.current_monitor();
  if (!monitor.ok()) return vq::fail(monitor.error());
  if (!monitor.value()) return vq::fail(std::string("no monitor found"));
  const MonitorInfo m = *monitor.value();

  // Keep the overlay out of its own picture.
  bool protection_switched = false;
  bool hidden = false;
  bool had_keyboard = false;
  if (!window.content_protection_applied()) {
    if (window.set_content_protection(true)) {
      protection_switched = true;
      std::this_thread::sleep_for(kSettle);
    } else {
      // No capture protection here: leave the wish as it was and step off the screen instead,
      // as briefly as can be: what the page shows is noted first, to tell when it has gone.
      (void)window.set_content_protection(overlay.protection_wanted.load());
      const std::vector<ScreenBox> patches = page_patches(overlay, window, m);
      std::vector<std::optional<platform::RgbImage>> before;
      for (const ScreenBox& p : patches) before.push_back(read_patch(screen, p));
      const auto focused = window.has_focus();
      had_keyboard = focused.ok() && focused.value();
      hidden = window.set_capture_hidden(true).ok();
      if (hidden) wait_until_off_screen(screen, patches, before, window.composited());
    }
  }
  // Back on the screen as soon as the server has handed the picture over, before it is
  // converted, scaled and encoded.
  bool back = false;
  auto put_back = [&] {
    if (back) return;
    back = true;
    if (protection_switched) (void)window.set_content_protection(false);
    if (hidden) (void)window.set_capture_hidden(false);
  };
  auto pixels = screen.capture(m.x, m.y, m.width, m.height, put_back);
  put_back();
  if (!pixels.ok()) return vq::fail(pixels.error());
  if (pixels.value().pixels.size() < static_cast<std::size_t>(pixels.value().width) * 3 * pixels.value().height) {
    return vq::fail(std::string("bad capture buffer"));
  }

  platform::RgbImage full = std::move(pixels.value());
  if (auto smaller = shrunk(full, kShotLongSide)) full = std::move(*smaller);
  auto stored = encode_jpeg_data_url(full, kShotQuality);
  if (!stored.ok()) return vq::fail(stored.error());
  const auto thumb = shrunk(full, kPreviewLongSide);
  auto preview = encode_jpeg_data_url(thumb ? *thumb : full, kPreviewQuality);
  if (!preview.ok()) return vq::fail(preview.error());

  // A copy of the stored picture for checking by hand; never through a link, failures ignored.
  if (auto path = env_value("CVL_DEBUG_SHOT"); path && !path->empty()) {
    (void)platform::files::write_file_atomic(*path, stored.value().bytes);
  }

  ShotInfo info;
  info.width = full.width;
  info.height = full.height;
  info.kilobytes = static_cast<std::uint32_t>(stored.value().bytes.size() / 1024);
  info.thumbnail = std::move(preview.value().data_url);
  hub.store(std::move(stored.value().data_url));
  if (hidden && had_keyboard) {
    const auto give_up = std::chrono::steady_clock::now() + kKeyboardBackLimit;
    for (;;) {
      const auto focused = window.has_focus();
      if (!focused.ok() || focused.value() || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(kKeyboardLook);
    }
  }
  return info;
}

void register_shot_commands(ipc::CommandTable& table, App& app) {
  std::weak_ptr<ShotHub> weak = app.hubs().get<ShotHub>();
  table.add_sync("discard_screenshot", [weak](const ipc::Args&) -> ipc::Reply {
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: ShotHub");
    take_screenshot(*hub);
    return ipc::null_reply();
  });

  table.add_async("capture_screenshot", [&app, weak](const ipc::Args&) -> ipc::Reply {
    auto overlay = app.hubs().get<Overlay>();
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: ShotHub");
    auto screen = app.screen_capture;
    if (!screen) return vq::fail(std::string("the screen could not be captured"));
    auto shot = capture_monitor_screenshot(*overlay, app.window(), *hub, *screen);
    if (!shot.ok()) return vq::fail(shot.error());
    ipc::OJson j = ipc::OJson::object();
    j["width"] = shot.value().width;
    j["height"] = shot.value().height;
    j["kilobytes"] = shot.value().kilobytes;
    j["thumbnail"] = shot.value().thumbnail;
    return j;
  });
}

}  // namespace desktop
