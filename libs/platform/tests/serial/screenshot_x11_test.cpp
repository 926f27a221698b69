// Screen pictures from a real X server (Xvfb under tools/dev/with-services.sh), run alone; skipped
// without a display.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/screenshot.h"

using namespace std::chrono_literals;

namespace {

// A window the window manager leaves alone, filled with one colour.
struct ColourWindow {
  xcb_connection_t* c = nullptr;
  xcb_window_t w = 0;
  ColourWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, std::uint32_t rgb) {
    c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    w = xcb_generate_id(c);
    // The values must follow the bit order of the mask: the background pixel first, then
    // override-redirect, where 1 keeps the window manager out. The colour goes in as a raw pixel,
    // so it reads as red, green, blue only if the root visual lays its channels out that way.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, w);
    // A width and height of 0 stretch the clear to the window's far edges, so all of it is painted
    // with the background pixel.
    xcb_clear_area(c, 0, w, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: drawn
  }
  // Closing the connection also destroys the window, so the object must outlive any capture that
  // should show it.
  ~ColourWindow() { xcb_disconnect(c); }
};

}  // namespace

TEST(ScreenshotX11, CapturesTheRectangleInScreenColours) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display";
  auto size = platform::x11_screen_size();
  ASSERT_TRUE(size);
  ASSERT_GE(size->first, 400u);
  ASSERT_GE(size->second, 300u);

  // The windows touch: red covers x 100 to 219 and blue 220 to 279, so the 180 by 80 capture from
  // (100, 50) is filled by the two.
  ColourWindow red(100, 50, 120, 80, 0xD02010);
  ColourWindow blue(220, 50, 60, 80, 0x1030E0);
  std::this_thread::sleep_for(200ms);

  auto shot = platform::x11_screen_capture()->capture(100, 50, 180, 80);
  ASSERT_TRUE(shot.ok()) << shot.error();
  const auto& img = shot.value();
  ASSERT_EQ(img.width, 180u);
  ASSERT_EQ(img.height, 80u);
  ASSERT_EQ(img.pixels.size(), 180u * 80u * 3u);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    // Rows are packed without padding, three bytes a pixel: (130, 10) starts at byte (10 * 180 +
    // 130) * 3 = 5790.
    const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 3;
    return std::array<int, 3>{img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
  };
  // Inside each window, away from the edges a compositing window manager may shade.
  EXPECT_EQ(at(5, 5), (std::array<int, 3>{0xD0, 0x20, 0x10}));
  EXPECT_EQ(at(100, 60), (std::array<int, 3>{0xD0, 0x20, 0x10}));
  // Coordinates are relative to the capture, so x 130 is 10 pixels into blue, past red's 120.
  EXPECT_EQ(at(130, 10), (std::array<int, 3>{0x10, 0x30, 0xE0}));
  EXPECT_EQ(at(170, 60), (std::array<int, 3>{0x10, 0x30, 0xE0}));

  // The whole screen works too; a rectangle that leaves the screen is refused.
  EXPECT_TRUE(platform::x11_screen_capture()->capture(0, 0, size->first, size->second).ok());
  // In turn: a negative origin, one column too wide, a start inside that runs 5 columns past the
  // right edge, and an empty width.
  for (auto [x, y, w, h] : std::vector<std::array<std::int64_t, 4>>{
           {-1, 0, 10, 10}, {0, 0, size->first + 1, 10}, {static_cast<std::int64_t>(size->first) - 5, 0, 10, 10}, {0, 0, 0, 5}}) {
    auto r = platform::x11_screen_capture()->capture(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                     static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the screen could not be captured");
  }
}

TEST(ScreenshotFake, CropsTheScreenItWasGiven) {
  platform::FakeScreenCapture fake;
  platform::RgbImage screen;
  screen.width = 4;
  screen.height = 2;
  // Red holds the pixel's index, y * 4 + x, so a crop shows where it came from.
  for (int i = 0; i < 8; ++i) screen.pixels.insert(screen.pixels.end(), {static_cast<std::uint8_t>(i), 0, 0});
  fake.set_screen(screen);
  auto part = fake.capture(1, 1, 2, 1);
  ASSERT_TRUE(part.ok());
  // (1, 1) is index 1 * 4 + 1 = 5, and its right neighbour is 6.
  EXPECT_EQ(part.value().pixels, (std::vector<std::uint8_t>{5, 0, 0, 6, 0, 0}));
  // Columns 3 and 4 are asked for, but the last is 3.
  EXPECT_FALSE(fake.capture(3, 0, 2, 1).ok());
  fake.fail_with("bad capture buffer");
  // This rectangle fits the screen, so the error can only come from fail_with.
  EXPECT_EQ(fake.capture(0, 0, 1, 1).error(), "bad capture buffer");
}
