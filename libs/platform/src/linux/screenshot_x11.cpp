// Screen pictures from the X server through XCB: errors come back as values on this
// connection instead of reaching a process-wide handler (the GTK shell owns Xlib's). The
// picture travels through shared memory when the server offers MIT-SHM and shares our memory
// (a local server), else in the reply of a plain GetImage.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/screenshot.h"
#include "xcb_reply.h"

namespace platform {

namespace {

constexpr const char* kCaptureFailed = "the screen could not be captured";

using xcb::reply;

struct Connection {
  xcb_connection_t* c = nullptr;
  int screen_number = 0;
  Connection() { c = xcb_connect(nullptr, &screen_number); }
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  bool ok() const { return c && !xcb_connection_has_error(c); }
  xcb_screen_t* screen() const {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
  }
};

// How the server lays out a ZPixmap of the screen's depth.
struct Layout {
  unsigned bits_per_pixel = 0;
  unsigned scanline_pad = 0;
  bool msb_first = false;
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
};

std::optional<Layout> layout_of(xcb_connection_t* c, const xcb_screen_t* screen) {
  Layout l;
  const xcb_setup_t* setup = xcb_get_setup(c);
  l.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) {
      l.bits_per_pixel = f.data->bits_per_pixel;
      l.scanline_pad = f.data->scanline_pad;
    }
  }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        l.red_mask = v.data->red_mask;
        l.green_mask = v.data->green_mask;
        l.blue_mask = v.data->blue_mask;
      }
    }
  }
  if ((l.bits_per_pixel != 24 && l.bits_per_pixel != 32) || l.scanline_pad == 0 || !l.red_mask || !l.green_mask ||
      !l.blue_mask) {
    return std::nullopt;
  }
  return l;
}

// The masked value as 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  const int shift = __builtin_ctz(mask);
  const int width = __builtin_popcount(mask);
  const std::uint32_t v = (pixel & mask) >> shift;
  if (width >= 8) return static_cast<std::uint8_t>(v >> (width - 8));
  const std::uint32_t max = (1u << width) - 1;
  return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

vq::Result<RgbImage, std::string> convert(const Layout& l, const std::uint8_t* data, std::size_t size,
                                          std::uint32_t width, std::uint32_t height) {
  const std::size_t bytes_pp = l.bits_per_pixel / 8;
  const std::size_t stride =
      ((static_cast<std::size_t>(width) * l.bits_per_pixel + l.scanline_pad - 1) / l.scanline_pad) * l.scanline_pad / 8;
  if (size < stride * height) return vq::fail(std::string("bad capture buffer"));
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  std::uint8_t* dst = out.pixels.data();
  // The usual screen: 32 bits a pixel, least significant byte first, 8 bits a channel with red
  // in the third byte: the bytes are picked straight out.
  if (bytes_pp == 4 && !l.msb_first && l.red_mask == 0xFF0000u && l.green_mask == 0xFF00u && l.blue_mask == 0xFFu) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* p = data + stride * y;
      for (std::uint32_t x = 0; x < width; ++x, p += 4) {
        *dst++ = p[2];
        *dst++ = p[1];
        *dst++ = p[0];
      }
    }
    return out;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data + stride * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + bytes_pp * x;
      std::uint32_t pixel = 0;
      for (std::size_t b = 0; b < bytes_pp; ++b) {
        const std::size_t i = l.msb_first ? b : bytes_pp - 1 - b;
        pixel = (pixel << 8) | p[i];
      }
      *dst++ = channel(pixel, l.red_mask);
      *dst++ = channel(pixel, l.green_mask);
      *dst++ = channel(pixel, l.blue_mask);
    }
  }
  return out;
}

// Through a shared memory segment; none when the server cannot (or will not) share it.
std::optional<vq::Result<RgbImage, std::string>> capture_shm(const Connection& conn, const xcb_screen_t* screen,
                                                             const Layout& l, std::int16_t x, std::int16_t y,
                                                             std::uint16_t width, std::uint16_t height,
                                                             const std::function<void()>& read) {
  xcb_connection_t* c = conn.c;
  auto version = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!version) return std::nullopt;
  const std::size_t stride =
      ((static_cast<std::size_t>(width) * l.bits_per_pixel + l.scanline_pad - 1) / l.scanline_pad) * l.scanline_pad / 8;
  const std::size_t size = stride * height;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::nullopt;
  void* mem = shmat(id, nullptr, SHM_RDONLY);
  if (mem == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return std::nullopt;
  }
  std::optional<vq::Result<RgbImage, std::string>> result;
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  if (auto* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0))) {
    std::free(err);  // a remote server cannot see our memory
  } else {
    xcb_generic_error_t* error = nullptr;
    auto image = reply(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, screen->root, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), &error));
    if (image) {
      if (read) read();
      result = convert(l, static_cast<const std::uint8_t*>(mem), size, width, height);
    } else {
      std::free(error);
      result = vq::fail(std::string(kCaptureFailed));
    }
    if (auto* derr = xcb_request_check(c, xcb_shm_detach_checked(c, seg))) std::free(derr);
  }
  shmdt(mem);
  shmctl(id, IPC_RMID, nullptr);
  return result;
}

class X11ScreenCapture : public ScreenCapture {
 public:
  using ScreenCapture::capture;
  vq::Result<RgbImage, std::string> capture(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                            const std::function<void()>& read) override {
    // One connection for the captures that follow each other (a screenshot looks at the screen
    // several times while the overlay is off it), made again once the server dropped it.
    std::lock_guard lock(mutex_);
    if (!conn_ || !conn_->ok()) conn_ = std::make_unique<Connection>();
    Connection& conn = *conn_;
    if (!conn.ok()) return vq::fail(std::string(kCaptureFailed));
    const xcb_screen_t* screen = conn.screen();
    if (!screen) return vq::fail(std::string(kCaptureFailed));
    // The server refuses a rectangle that leaves the screen.
    if (x < 0 || y < 0 || width == 0 || height == 0 || static_cast<std::int64_t>(x) + width > screen->width_in_pixels ||
        static_cast<std::int64_t>(y) + height > screen->height_in_pixels) {
      return vq::fail(std::string(kCaptureFailed));
    }
    auto layout = layout_of(conn.c, screen);
    if (!layout) return vq::fail(std::string(kCaptureFailed));
    const auto sx = static_cast<std::int16_t>(x), sy = static_cast<std::int16_t>(y);
    const auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
    // A small piece comes quicker in the reply than through a shared segment set up for it.
    constexpr std::uint32_t kSmall = 64 * 64;
    if (width * height > kSmall) {
      if (auto shm = capture_shm(conn, screen, *layout, sx, sy, w, h, read)) return std::move(*shm);
    }
    xcb_generic_error_t* error = nullptr;
    auto image = reply(xcb_get_image_reply(
        conn.c, xcb_get_image(conn.c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, sx, sy, w, h, ~0u), &error));
    if (!image) {
      std::free(error);
      return vq::fail(std::string(kCaptureFailed));
    }
    if (read) read();
    return convert(*layout, xcb_get_image_data(image.get()), static_cast<std::size_t>(xcb_get_image_data_length(image.get())),
                   width, height);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace

std::shared_ptr<ScreenCapture> x11_screen_capture() { return std::make_shared<X11ScreenCapture>(); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> x11_screen_size() {
  Connection conn;
  if (!conn.ok()) return std::nullopt;
  const xcb_screen_t* screen = conn.screen();
  if (!screen) return std::nullopt;
  return std::make_pair<std::uint32_t, std::uint32_t>(screen->width_in_pixels, screen->height_in_pixels);
}

}  // namespace platform
