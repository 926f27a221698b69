// capture_screenshot and discard_screenshot over in-memory window and screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "app/overlay.h"
#include "capture.h"
#include "test_support/temp_dir.h"

// Last: jpeglib's macros would clash with the headers above.
#include "jpeg_picture.h"

using namespace desktop;
using Json = ipc::OJson;  // keeps the keys in the order written
using namespace std::chrono_literals;

namespace {

// The JPEG bytes of a "data:image/jpeg;base64," URL.
std::string jpeg_of(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  // A wrong prefix is reported but does not end the helper. The message shows only the first 40
  // characters because the rest is picture data.
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
  return test_jpeg::base64_decode(url.substr(prefix.size()));
}

// Rows are packed with no padding, three bytes to a pixel in the order red, green, blue. The cast
// to size_t comes before the multiplications so that they are not done in 32 bits.
platform::RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  platform::RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

// A screen that notes, for each whole-monitor capture, whether the overlay was off the screen
// from the start of the capture until the picture was read, and whether it was back on the
// screen once the capture handed the picture over (before it is converted). Until the overlay
// has been off the screen for `stale_looks` looks, the screen still shows the overlay's pixels
// (white) wherever the window stands, as a compositing manager does until it draws again.
class WatchingScreen : public platform::ScreenCapture {
 public:
  WatchingScreen(std::shared_ptr<FakeWindow> window, std::shared_ptr<platform::FakeScreenCapture> inner,
                 std::chrono::milliseconds hold = 0ms, int stale_looks = 0)
      : window_(std::move(window)), inner_(std::move(inner)), hold_(hold), stale_looks_(stale_looks) {}
  using platform::ScreenCapture::capture;
  // Works on one snapshot of the window taken at the start, then asks the window again at the two
  // later moments that matter: when the inner screen reads, and after the caller's `read` has
  // returned. Every failure returns before `read` is called, so the caller has to put the window
  // back by another path then.
  vq::Result<platform::RgbImage, std::string> capture(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                                                      const std::function<void()>& read) override {
    const FakeWindow::State state = window_->state();
    // Width alone tells the two kinds of capture apart: over 100 pixels is the whole monitor,
    // anything narrower is a look. A test monitor must therefore be wider than 100 pixels; the
    // ones here start at 640.
    const bool whole = w > 100;
    {
      std::lock_guard lock(mutex_);
      // One capture with the overlay on the screen starts the count again, so only looks since it
      // last went off are counted.
      if (!state.capture_hidden) looks_hidden_ = 0;
      if (state.capture_hidden && !whole) ++looks_hidden_;
      if (whole) {
        // Both lists grow together, one entry per whole-monitor capture. The later steps reach
        // this entry through back(), and the false pushed below stays if the capture fails.
        seen_hidden_.push_back(state.capture_hidden);
        back_after_read_.push_back(false);
      }
    }
    // Sleeps without the lock, so that another capture or a change of the window can come in
    // between, which is what a long hold is for.
    std::this_thread::sleep_for(hold_);
    // The inner screen gets a callback of our own instead of the caller's `read`. It can only turn
    // the entry from true to false: the overlay has to be off at the start and still off at this
    // point.
    auto out = inner_->capture(x, y, w, h, [&] {
      std::lock_guard lock(mutex_);
      if (whole) seen_hidden_.back() = seen_hidden_.back() && window_->state().capture_hidden;
    });
    if (!out.ok()) return out;
    bool stale = false;
    {
      std::lock_guard lock(mutex_);
      // With stale_looks_ at 5, looks 1 to 5 still show the overlay and look 6 is the first
      // without it. With 0, the first look is already free of it, but a whole capture with no look
      // before it counts as stale, since 0 <= 0.
      stale = !state.capture_hidden || looks_hidden_ <= stale_looks_;
    }
    if (stale && state.box) paint_window(out.value(), x, y, *state.box);
    // Called after the stale pixels are painted, so the picture is final before the caller may
    // bring the window back.
    if (read) read();
    if (whole) {
      std::lock_guard lock(mutex_);
      back_after_read_.back() = !window_->state().capture_hidden;
    }
    return out;
  }
  // Returns a copy made under the lock, as captures may be adding entries on other threads.
  std::vector<bool> seen_hidden() const {
    std::lock_guard lock(mutex_);
    return seen_hidden_;
  }
  std::vector<bool> back_after_read() const {
    std::lock_guard lock(mutex_);
    return back_after_read_;
  }

 private:
  // Turns each pixel into screen coordinates and whitens those inside the box, whose right and
  // bottom edges are exclusive. A box of 12,12,1268,708 in a capture from 0,0 covers columns 12 to
  // 1267 and rows 12 to 707. The 64-bit sums keep a negative x or y from wrapping.
  static void paint_window(platform::RgbImage& img, std::int32_t x, std::int32_t y, const ScreenBox& box) {
    for (std::uint32_t r = 0; r < img.height; ++r) {
      for (std::uint32_t c = 0; c < img.width; ++c) {
        const std::int64_t sx = x + static_cast<std::int64_t>(c), sy = y + static_cast<std::int64_t>(r);
        if (sx < box.left || sx >= box.right || sy < box.top || sy >= box.bottom) continue;
        std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(r) * img.width + c) * 3];
        p[0] = p[1] = p[2] = 255;
      }
    }
  }

  std::shared_ptr<FakeWindow> window_;
  std::shared_ptr<platform::FakeScreenCapture> inner_;
  std::chrono::milliseconds hold_;
  int stale_looks_;
  // Guards the counter and the two lists below; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  int looks_hidden_ = 0;
  std::vector<bool> seen_hidden_;
  std::vector<bool> back_after_read_;
};

class ShotCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CVL_DEBUG_SHOT");
    // The same window goes to the App and to the watching screen, which is how the screen sees the
    // App hide and show it.
    window = std::make_shared<FakeWindow>();
    app = std::make_unique<App>(window, std::make_shared<FakeAppPort>());
    screen = std::make_shared<platform::FakeScreenCapture>();
    watching = std::make_shared<WatchingScreen>(window, screen);
    app->screen_capture = watching;
  }
  // Runs even when an ASSERT ends a test early, so a debug path set by one test cannot reach the
  // next.
  void TearDown() override { ::unsetenv("CVL_DEBUG_SHOT"); }

  // One monitor of this size at (0, 0) showing a solid colour.
  void monitor(std::uint32_t w, std::uint32_t h) {
    window->update([&](FakeWindow::State& s) {
      s.monitors = {MonitorInfo{"M", 0, 0, w, h, 1.0, ScreenBox{0, 0, static_cast<int>(w), static_cast<int>(h)}}};
      s.x = 12;
      s.y = 12;
    });
    screen->set_screen(solid(w, h, 200, 40, 90));
  }

  // Waits for the callback's answer through a promise, whichever thread it comes on. Failures must
  // be JSON too, since the text is parsed either way: an error arrives as a JSON string.
  std::pair<bool, Json> call(const std::string& name) {
    std::promise<std::pair<bool, std::string>> done;
    app->commands().invoke(name, "{}", [&](bool ok, std::string text) { done.set_value({ok, text}); });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    auto [ok, text] = f.get();
    return {ok, Json::parse(text)};
  }

  std::shared_ptr<FakeWindow> window;
  std::unique_ptr<App> app;
  std::shared_ptr<platform::FakeScreenCapture> screen;
  // A test that replaces this must also assign it to app->screen_capture, or the App goes on using
  // the old one.
  std::shared_ptr<WatchingScreen> watching;
};

}  // namespace

TEST(ShotSizes, LongSideScaling) {
  struct Case {
    std::uint32_t w, h, limit, want_w, want_h;
  };
  // The short side is scaled by limit / long side and rounded to nearest: 1440 * 1600 / 2560 =
  // 900, 1000 * 1600 / 3000 = 533.3 gives 533, and 1079 * 160 / 1919 = 89.96 gives 90, where
  // cutting off would give 89.
  for (const Case& c : std::vector<Case>{{2560, 1440, 1600, 1600, 900},
                                         {1600, 900, 160, 160, 90},
                                         {1000, 3000, 1600, 533, 1600},
                                         {1600, 1200, 1600, 1600, 1200},  // exactly the limit: unchanged
                                         {1, 5000, 1600, 1, 1600},        // a side that rounds to 0 becomes 1
                                         {1919, 1079, 160, 160, 90}}) {
    EXPECT_EQ(scale_to_long_side(c.w, c.h, c.limit), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }
}

TEST_F(ShotCommands, PictureAndPreviewSizesFollowTheMonitor) {
  struct Case {
    std::uint32_t w, h;
    unsigned full_w, full_h, thumb_w, thumb_h;
  };
  // The picture's long side is at most 1600 and the preview's 160. A smaller screen is not
  // enlarged: 1280x720 stays as it is.
  for (const Case& c : std::vector<Case>{{1920, 1080, 1600, 900, 160, 90},
                                         {1280, 720, 1280, 720, 160, 90},
                                         {1600, 1200, 1600, 1200, 160, 120},
                                         {1000, 3000, 533, 1600, 53, 160}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    monitor(c.w, c.h);
    auto [ok, info] = call("capture_screenshot");
    ASSERT_TRUE(ok) << info;
    ASSERT_EQ(info.size(), 4u);
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    // Json keeps the written order, so this checks the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "kilobytes", "thumbnail"}));
    EXPECT_EQ(info["width"], c.full_w);
    EXPECT_EQ(info["height"], c.full_h);
    auto stored = take_screenshot(*app->hubs().get<ShotHub>());
    ASSERT_TRUE(stored);
    const std::string full_jpeg = jpeg_of(*stored);
    // Counts the decoded JPEG bytes, not the longer base64 text, and rounds down.
    EXPECT_EQ(info["kilobytes"], full_jpeg.size() / 1024);
    const test_jpeg::Picture full = test_jpeg::decode_jpeg(full_jpeg);
    EXPECT_EQ(full.width, c.full_w);
    EXPECT_EQ(full.height, c.full_h);
    // The screen's colour survives scaling and compression.
    const std::size_t mid = (static_cast<std::size_t>(full.height / 2) * full.width + full.width / 2) * 3;
    // JPEG is lossy, hence the tolerance of 8. The three channels differ by far more, so swapped
    // channels would show.
    EXPECT_NEAR(full.rgb[mid], 200, 8);
    EXPECT_NEAR(full.rgb[mid + 1], 40, 8);
    EXPECT_NEAR(full.rgb[mid + 2], 90, 8);
    const test_jpeg::Picture thumb = test_jpeg::decode_jpeg(jpeg_of(info["thumbnail"].get<std::string>()));
    EXPECT_EQ(thumb.width, c.thumb_w);
    EXPECT_EQ(thumb.height, c.thumb_h);
  }
}

TEST_F(ShotCommands, TheOverlayIsOffTheScreenWhileItsOwnPictureIsTaken) {
  monitor(1280, 720);
  // No capture protection here (as on X11): the window steps off the screen and back.
  ASSERT_TRUE(call("capture_screenshot").first);
  // A single entry also means that the monitor was captured exactly once.
  EXPECT_EQ(watching->seen_hidden(), std::vector<bool>{true});
  EXPECT_FALSE(window->state().capture_hidden);
  EXPECT_FALSE(app->hubs().get<Overlay>()->protection_wanted.load()) << "the capture must not change the wish";

  // A failed capture puts the window back too, and the held screenshot stays.
  const auto held = app->hubs().get<ShotHub>();
  ASSERT_TRUE(held->holds());
  screen->fail_with("the screen could not be captured");
  auto [ok, text] = call("capture_screenshot");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "the screen could not be captured");
  EXPECT_FALSE(window->state().capture_hidden);
  EXPECT_TRUE(held->holds());
}

TEST_F(ShotCommands, TheOverlayIsBackAsSoonAsThePictureIsReadAndOnlyAfterTheScreenDropsIt) {
  monitor(1280, 720);
  // The overlay stands at 12,12 with the page in the middle; the screen still shows the page
  // for several looks after the window went off (a compositing manager that draws late).
  window->update([](FakeWindow::State& s) { s.box = ScreenBox{12, 12, 1268, 708}; });
  app->hubs().get<Overlay>()->set_rects({Rect{400, 200, 300, 200, 12}});
  // Five stale looks: a capture taken without waiting for the screen to change would contain the
  // white box.
  watching = std::make_shared<WatchingScreen>(window, screen, 0ms, 5);
  app->screen_capture = watching;
  ASSERT_TRUE(call("capture_screenshot").first);
  EXPECT_EQ(watching->seen_hidden(), std::vector<bool>{true});
  EXPECT_EQ(watching->back_after_read(), std::vector<bool>{true}) << "the window waited for the scaling and encoding";
  // The picture is the screen without the overlay's pixels.
  auto stored = take_screenshot(*app->hubs().get<ShotHub>());
  ASSERT_TRUE(stored);
  const test_jpeg::Picture full = test_jpeg::decode_jpeg(jpeg_of(*stored));
  const std::size_t mid = (static_cast<std::size_t>(full.height / 2) * full.width + full.width / 2) * 3;
  // The 1280x720 picture is not scaled, so its middle is the screen's 640,360, inside the box. A
  // stale capture would give 255 here and in the green check below.
  EXPECT_NEAR(full.rgb[mid], 200, 8) << "the overlay is in its own picture";
  EXPECT_NEAR(full.rgb[mid + 1], 40, 8);
}

TEST_F(ShotCommands, CaptureProtectionWhereTheDesktopHasIt) {
  monitor(1280, 720);
  window->update([](FakeWindow::State& s) { s.protection_supported = true; });
  // Off: switched on for the capture and off again, no hiding.
  ASSERT_TRUE(call("capture_screenshot").first);
  std::vector<std::string> protection_calls;
  for (const auto& c : window->calls()) {
    if (c.rfind("set_c", 0) == 0) protection_calls.push_back(c);
  }
  EXPECT_EQ(protection_calls, (std::vector<std::string>{"set_content_protection true", "set_content_protection false"}));
  EXPECT_FALSE(window->state().protection_applied);
  // Already on: nothing is touched.
  window->set_content_protection(true);
  // Counted after the test's own call above, which the fake records too.
  const auto before = window->calls().size();
  ASSERT_TRUE(call("capture_screenshot").first);
  EXPECT_EQ(window->calls().size(), before);
  EXPECT_TRUE(window->state().protection_applied);
}

TEST_F(ShotCommands, OverlappingCapturesNeverShowTheOverlay) {
  monitor(640, 480);
  // The hold of 200 ms gives the second command time to start while the first is still capturing.
  // If the first one's end brought the window back too early, the second would record false.
  watching = std::make_shared<WatchingScreen>(window, screen, 200ms);
  app->screen_capture = watching;
  std::promise<bool> a, b;
  app->commands().invoke("capture_screenshot", "{}", [&](bool ok, std::string) { a.set_value(ok); });
  app->commands().invoke("capture_screenshot", "{}", [&](bool ok, std::string) { b.set_value(ok); });
  EXPECT_TRUE(a.get_future().get());
  EXPECT_TRUE(b.get_future().get());
  EXPECT_EQ(watching->seen_hidden(), (std::vector<bool>{true, true}));
  EXPECT_FALSE(window->state().capture_hidden);
}

TEST_F(ShotCommands, MonitorFailures) {
  monitor(640, 480);
  window->update([](FakeWindow::State& s) { s.x = 5000; });  // on no monitor
  EXPECT_EQ(call("capture_screenshot"), std::make_pair(false, Json("no monitor found")));
  // The window is still at 5000, so this also shows that the monitor error is reported ahead of
  // "no monitor found".
  window->update([](FakeWindow::State& s) { s.current_monitor_error = "the display went away"; });
  EXPECT_EQ(call("capture_screenshot"), std::make_pair(false, Json("the display went away")));
  // Both failures come before any capture, even a small look.
  EXPECT_EQ(screen->calls(), 0);
  EXPECT_FALSE(app->hubs().get<ShotHub>()->holds());
}

TEST_F(ShotCommands, DebugCopyHoldsTheStoredJpeg) {
  monitor(800, 600);
  test_support::TempDir dir("vq-shot");
  const auto file = dir / "shot.jpg";
  ::setenv("CVL_DEBUG_SHOT", file.c_str(), 1);
  ASSERT_TRUE(call("capture_screenshot").first);
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto stored = app->hubs().get<ShotHub>()->take();
  ASSERT_TRUE(stored);
  EXPECT_EQ(ss.str(), jpeg_of(*stored));

  // Two captures: only the second is held, and discarding empties the hub.
  ASSERT_TRUE(call("capture_screenshot").first);
  screen->set_screen(solid(800, 600, 10, 220, 10));
  ASSERT_TRUE(call("capture_screenshot").first);
  auto second = app->hubs().get<ShotHub>()->take();
  ASSERT_TRUE(second);
  // Index 1 is the green of the first pixel: about 40 in the first picture and 220 in the second,
  // so 180 tells them apart.
  EXPECT_GT(test_jpeg::decode_jpeg(jpeg_of(*second)).rgb[1], 180) << "the hub holds the first picture";
  // Stored again so that the hub holds a picture for the discard to remove.
  app->hubs().get<ShotHub>()->store(*second);
  EXPECT_TRUE(call("discard_screenshot").first);
  EXPECT_FALSE(app->hubs().get<ShotHub>()->holds());
}
