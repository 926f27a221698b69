// The overlay window of the real executable on a private X server with metacity: placement over
// its monitor, clicks passing through outside the page's rectangles (region and polling mode),
// staying above other windows, cycling through two monitors and the diagnostics record.
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "shell_x_support.h"
#include "test_support/temp_dir.h"
#include "xcb_support.h"

using namespace shell_x;

namespace {

class ShellOverlay : public ::testing::Test {
 protected:
  void start_display(bool two_monitors = false, bool compositing = true) {
    display_ = std::make_unique<PrivateDisplay>(two_monitors, compositing);
    if (display_->name().empty()) {
      // The set-up installs the headless Xorg; only a machine without it skips.
      if (two_monitors && !fs::exists("/usr/lib/xorg/Xorg")) GTEST_SKIP() << "no headless Xorg for two monitors";
      FAIL() << "the X server could not be started";
    }
    ASSERT_EQ(Client(display_->name()).compositing(), compositing) << "metacity composites or not against its start";
  }
  void TearDown() override { display_.reset(); }
  test_support::TempDir dir_{"vq-shell-ov"};
  const fs::path root_ = dir_.path();
  std::unique_ptr<PrivateDisplay> display_;
};

// The page's interactive rectangles once it reported them.
json page_rects(Velquin& app) {
  json rects;
  eventually([&] {
    rects = status_of(app)["interactive_rects"];
    return rects.is_array() && !rects.empty();
  }, 60s);
  return rects;
}

// A point of the window (12,12 on the screen) well outside every rectangle.
std::pair<int, int> outside_point(const json& rects) {
  for (int y = 40; y < 1000; y += 37) {
    for (int x = 40; x < 1800; x += 53) {
      bool inside = false;
      for (const auto& r : rects) {
        const double rx = r["x"], ry = r["y"], rw = r["w"], rh = r["h"];
        inside |= x >= rx - 4 && x <= rx + rw + 4 && y >= ry - 4 && y <= ry + rh + 4;
      }
      if (!inside) return {12 + x, 12 + y};
    }
  }
  return {-1, -1};
}

// The desktop in one colour, beside which the page's pixels are told apart.
constexpr std::uint32_t kGreen = 0x20C040;

// The first-run notice covers the whole page (all of it interactive): an instance of its own
// shows none.
const std::map<std::string, std::string> kNoFirstRunNotice = {{"CVL_ALLOW_MULTIPLE", "1"}};

class ShellOverlayModes : public ShellOverlay, public ::testing::WithParamInterface<const char*> {};

}  // namespace

TEST_P(ShellOverlayModes, PlacedOverItsMonitorAndClicksPassOutsideThePage) {
  start_display();
  if (display_->name().empty()) return;
  const std::string& d = display_->name();
  const std::string mode = GetParam();
  Client client(d);
  const xcb_window_t below = client.window(0, 0, 1920, 1080, false);  // an ordinary window, under the overlay

  Velquin app(root_, d, kNoFirstRunNotice, {"--mode", mode});
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "loaded"; })) << app.errors();

  // Over the monitor less 12 pixels on every side, on top, not taking the focus.
  json status;
  ASSERT_TRUE(eventually([&] {
    status = status_of(app);
    return status["window_rect"] == json::parse("[12,12,1908,1068]");
  })) << status.dump();
  EXPECT_EQ(status["mode"], mode);
  EXPECT_EQ(status["topmost"], true);
  EXPECT_EQ(status["non_activating"], true);
  EXPECT_EQ(status["scale"], 1.0);
  EXPECT_EQ(status["monitors"].size(), 1u);
  EXPECT_EQ(status["monitors"][0]["size"], json::parse("[1920,1080]"));
  const auto overlay = static_cast<xcb_window_t>(status["hwnd"].get<std::int64_t>());
  ASSERT_NE(overlay, 0u);
  const std::string title = capture_output("DISPLAY=" + d + " xdotool search --name '^cvl-overlay$' 2>/dev/null");
  EXPECT_EQ(std::stoul(title.empty() ? "0" : title), overlay);

  const json rects = page_rects(app);
  ASSERT_FALSE(rects.empty()) << "the page reported no rectangles";
  if (mode == std::string("region")) {
    // The region's box is the rectangles' box, in the window's own pixels.
    double l = 1e9, t = 1e9, r = -1e9, b = -1e9;
    for (const auto& rc : rects) {
      l = std::min(l, rc["x"].get<double>());
      t = std::min(t, rc["y"].get<double>());
      r = std::max(r, rc["x"].get<double>() + rc["w"].get<double>() + (rc["r"].get<double>() > 0.5 ? 1 : 0));
      b = std::max(b, rc["y"].get<double>() + rc["h"].get<double>() + (rc["r"].get<double>() > 0.5 ? 1 : 0));
    }
    EXPECT_EQ(status_of(app)["region_box"],
              json::array({std::floor(l), std::floor(t), std::ceil(r), std::ceil(b)}));
  } else {
    EXPECT_TRUE(status_of(app)["region_box"].is_null());
  }

  // Outside the rectangles the window below shows (a compositing manager blends the window's
  // transparent pixels with it) and the click reaches it.
  const auto [ox, oy] = outside_point(rects);
  ASSERT_GE(ox, 0) << rects.dump();
  EXPECT_TRUE(eventually([&, x = ox, y = oy] {
    return alike(client.pixel(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)), 0x3060A0);
  })) << std::hex << client.pixel(static_cast<std::int16_t>(ox), static_cast<std::int16_t>(oy));
  const xcb_window_t frame = client.top_level_of(overlay);
  ASSERT_EQ(on_display(d, "xdotool mousemove " + std::to_string(ox) + " " + std::to_string(oy)), 0);
  EXPECT_TRUE(eventually([&] { return client.top_level_at(ox, oy) == client.top_level_of(below); }, 5s));
  ASSERT_EQ(on_display(d, "xdotool click 1"), 0);
  EXPECT_EQ(client.presses(500ms), 1);

  // Inside one of them the overlay takes it.
  const json& first = rects[0];
  const int ix = 12 + static_cast<int>(first["x"].get<double>() + first["w"].get<double>() / 2);
  const int iy = 12 + static_cast<int>(first["y"].get<double>() + first["h"].get<double>() / 2);
  ASSERT_EQ(on_display(d, "xdotool mousemove " + std::to_string(ix) + " " + std::to_string(iy)), 0);
  EXPECT_TRUE(eventually([&] { return client.top_level_at(ix, iy) == frame; }, 5s))
      << "the point " << ix << "," << iy << " does not reach the overlay";
  if (mode == std::string("polling")) {
    EXPECT_TRUE(eventually([&] { return status_of(app)["click_through_ex_style"] == false; }, 5s));
  }
  ASSERT_EQ(on_display(d, "xdotool click 1"), 0);
  EXPECT_EQ(client.presses(500ms), 0);
  if (mode == std::string("polling")) {
    ASSERT_EQ(on_display(d, "xdotool mousemove " + std::to_string(ox) + " " + std::to_string(oy)), 0);
    EXPECT_TRUE(eventually([&] { return status_of(app)["click_through_ex_style"] == true; }, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ShellOverlayModes, ::testing::Values("region", "polling"));

TEST_F(ShellOverlay, StaysAboveRaisedWindowsAndIsPutBackWhenItLosesItsPlace) {
  start_display();
  if (display_->name().empty()) return;
  const std::string& d = display_->name();
  Client client(d);
  const fs::path diagnostics = root_ / "overlay-diagnostics.json";
  Velquin app(root_, d, kNoFirstRunNotice, {"--overlay-diagnostics", diagnostics.string()});
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  const auto overlay = static_cast<xcb_window_t>(status_of(app)["hwnd"].get<std::int64_t>());
  ASSERT_NE(overlay, 0u);
  ASSERT_TRUE(eventually([&] { return client.has_state(overlay, "_NET_WM_STATE_ABOVE"); }));

  // Two ordinary windows, each raised and activated after the overlay.
  const xcb_window_t a = client.window(100, 100, 600, 400, false);
  const xcb_window_t b = client.window(300, 300, 600, 400, false);
  const std::string ids[] = {std::to_string(a), std::to_string(b)};
  for (const auto& id : ids) {
    ASSERT_EQ(on_display(d, "xdotool windowraise " + id + " windowactivate --sync " + id + " 2>/dev/null"), 0);
  }
  ASSERT_TRUE(eventually([&] { return client.stacking_position(b) >= 0; }));
  EXPECT_GT(client.stacking_position(overlay), client.stacking_position(b));
  EXPECT_GT(client.stacking_position(overlay), client.stacking_position(a));
  EXPECT_EQ(status_of(app)["topmost_reasserts"], 0);

  // Something takes the overlay's place above: the next window that comes to the front puts it back.
  client.change_state(overlay, 0, "_NET_WM_STATE_ABOVE");
  ASSERT_TRUE(eventually([&] { return !client.has_state(overlay, "_NET_WM_STATE_ABOVE"); }));
  ASSERT_EQ(on_display(d, "xdotool windowactivate --sync " + ids[0] + " 2>/dev/null"), 0);
  EXPECT_TRUE(eventually([&] { return client.has_state(overlay, "_NET_WM_STATE_ABOVE"); }));
  EXPECT_TRUE(eventually([&] { return status_of(app)["topmost_reasserts"] == 1; }));
  EXPECT_TRUE(eventually([&] { return client.stacking_position(overlay) > client.stacking_position(a); }));

  // A full-screen window that comes to the front is left there.
  client.change_state(b, 1, "_NET_WM_STATE_FULLSCREEN");
  ASSERT_TRUE(eventually([&] { return client.has_state(b, "_NET_WM_STATE_FULLSCREEN"); }));
  client.change_state(overlay, 0, "_NET_WM_STATE_ABOVE");
  ASSERT_TRUE(eventually([&] { return !client.has_state(overlay, "_NET_WM_STATE_ABOVE"); }));
  ASSERT_EQ(on_display(d, "xdotool windowactivate --sync " + ids[1] + " 2>/dev/null"), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(client.has_state(overlay, "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(status_of(app)["topmost_reasserts"], 1);

  // The diagnostics record written 3.5 s after the start, keys in the record's order.
  ASSERT_TRUE(eventually([&] { return fs::exists(diagnostics); }, 10s));
  const auto record = nlohmann::ordered_json::parse(read_text(diagnostics));
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"hwnd", "window_rect", "ex_style", "topmost", "topmost_reasserts",
                                             "non_activating", "click_through_ex_style", "scale", "mode", "protected",
                                             "monitor_index", "interactive_rects", "region_box", "monitors"};
  ASSERT_GE(keys.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 14), expected);
  EXPECT_EQ(record["hwnd"], overlay);
  EXPECT_EQ(record["mode"], "polling");
  EXPECT_EQ(record["ex_style"].get<std::uint32_t>() & 0x08000008u, 0x08000008u);  // on top, not activating
}

TEST_F(ShellOverlay, NextMonitorCyclesThroughTwoMonitors) {
  start_display(true);
  if (display_->name().empty()) return;
  const std::string& d = display_->name();
  Velquin app(root_, d, kNoFirstRunNotice, {"--monitor", "1"});
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();

  json status;
  ASSERT_TRUE(eventually([&] {
    status = status_of(app);
    return status["window_rect"] == json::parse("[1932,12,3188,788]");
  })) << status.dump();
  EXPECT_EQ(status["monitor_index"], 1);
  ASSERT_EQ(status["monitors"].size(), 2u);
  EXPECT_EQ(status["monitors"][1]["position"], json::parse("[1920,0]"));
  EXPECT_EQ(status["monitors"][1]["size"], json::parse("[1280,800]"));
  // As the user does it: once the page is up.
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "loaded"; })) << app.errors();
  ASSERT_FALSE(page_rects(app).empty());

  // Each reply says where the window is, wholly on the monitor it names (to the larger one and
  // back to the smaller one, twice).
  const std::vector<std::pair<std::string, json>> steps = {
      {"monitor 0 -> 12,12 1896x1056", json::parse("[12,12,1908,1068]")},
      {"monitor 1 -> 1932,12 1256x776", json::parse("[1932,12,3188,788]")},
      {"monitor 0 -> 12,12 1896x1056", json::parse("[12,12,1908,1068]")},
      {"monitor 1 -> 1932,12 1256x776", json::parse("[1932,12,3188,788]")},
  };
  for (const auto& [text, rect] : steps) {
    auto next = app.call("next_monitor");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["ok"], true) << (*next)["result"];
    EXPECT_EQ((*next)["result"], text);
    EXPECT_TRUE(eventually([&] {
      status = status_of(app);
      return status["window_rect"] == rect;
    })) << text << ": " << status.dump();
    EXPECT_EQ(status["monitor_index"], text[8] == '0' ? 0 : 1);
  }
}

// XRandR changes the monitors under the overlay: it stays wholly on the monitor it stands on,
// with that monitor's new size and place, and goes to the primary monitor when its own is
// switched off. (The layout starts as 1920x1080 at 0,0 and 1280x800 at 1920,0.)
TEST_F(ShellOverlay, FollowsItsMonitorWhenTheLayoutChanges) {
  start_display(true);
  if (display_->name().empty()) return;
  const std::string& d = display_->name();
  Velquin app(root_, d, kNoFirstRunNotice);
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "loaded"; })) << app.errors();
  json status;
  ASSERT_TRUE(eventually([&] {
    status = status_of(app);
    return status["window_rect"] == json::parse("[12,12,1908,1068]");
  })) << status.dump();
  ASSERT_EQ(status["monitors"].size(), 2u);
  ASSERT_NE(status["monitors"][0]["name"], status["monitors"][1]["name"]);

  const struct Step {
    const char* what;
    std::string xrandr;  // empty: Next Screen
    const char* rect;
    const char* monitor;  // the output the overlay stands on (the index follows the monitors' order)
  } steps[] = {
      {"its monitor smaller", "--output DUMMY0 --mode 1280x800", "[12,12,1268,788]", "DUMMY0"},
      {"its monitor larger again", "--output DUMMY0 --mode 1920x1080", "[12,12,1908,1068]", "DUMMY0"},
      {"on the other monitor", "", "[1932,12,3188,788]", "DUMMY1"},
      {"its monitor lower", "--output DUMMY1 --pos 1920x280", "[1932,292,3188,1068]", "DUMMY1"},
      // XRandR moves the one left to the screen's corner.
      {"the other monitor off", "--output DUMMY0 --off", "[12,12,1268,788]", "DUMMY1"},
      {"that monitor on again, primary", "--output DUMMY0 --mode 1920x1080 --pos 0x0 --primary --output DUMMY1 --pos 1920x0",
       "[1932,12,3188,788]", "DUMMY1"},
      {"its monitor off", "--output DUMMY1 --off", "[12,12,1908,1068]", "DUMMY0"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.xrandr.empty()) {
      ASSERT_TRUE(app.call("next_monitor"));
    } else {
      ASSERT_EQ(on_display(d, "xrandr " + step.xrandr), 0);
    }
    EXPECT_TRUE(eventually([&] {
      status = status_of(app);
      const json& monitors = status["monitors"];
      const json& index = status["monitor_index"];
      return status["window_rect"] == json::parse(step.rect) && index.is_number_unsigned() &&
             index.get<std::size_t>() < monitors.size() && monitors[index.get<std::size_t>()]["name"] == step.monitor;
    })) << status.dump();
  }
}

TEST_F(ShellOverlay, WithoutCompositingOnlyThePageIsDrawnAndTheDesktopShowsAround) {
  start_display(false, false);
  if (HasFatalFailure()) return;
  const std::string& d = display_->name();
  Client client(d);
  client.backdrop(kGreen);
  Velquin app(root_, d, kNoFirstRunNotice);  // the default (polling) mode
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "loaded"; })) << app.errors();
  ASSERT_FALSE(page_rects(app).empty());
  // Beside the page the desktop shows, not the window's transparent (here: black) pixels; the
  // page itself is drawn (the middle of its first rectangle); the drawn shape is the rectangles'.
  // Both where the page has them now (it places its panel again as the window takes its size).
  int ox = -1, oy = -1;
  EXPECT_TRUE(eventually([&] {
    std::tie(ox, oy) = outside_point(status_of(app)["interactive_rects"]);
    return ox >= 0 && alike(client.pixel(static_cast<std::int16_t>(ox), static_cast<std::int16_t>(oy)), kGreen);
  })) << std::hex << client.pixel(static_cast<std::int16_t>(ox), static_cast<std::int16_t>(oy));
  EXPECT_TRUE(alike(client.pixel(3, 3), kGreen)) << "outside the window";
  EXPECT_TRUE(eventually([&] {
    const json now = status_of(app)["interactive_rects"];
    if (!now.is_array() || now.empty()) return false;
    const int ix = 12 + static_cast<int>(now[0]["x"].get<double>() + now[0]["w"].get<double>() / 2);
    const int iy = 12 + static_cast<int>(now[0]["y"].get<double>() + now[0]["h"].get<double>() / 2);
    return !alike(client.pixel(static_cast<std::int16_t>(ix), static_cast<std::int16_t>(iy)), kGreen);
  })) << "the page is not drawn: " << status_of(app).dump();
  json status = status_of(app);
  EXPECT_EQ(status["mode"], "polling");
  EXPECT_FALSE(status["region_box"].is_null()) << status.dump();
  // Clicks still pass outside the page.
  const xcb_window_t below = client.window(0, 0, 1920, 1080, false);
  ASSERT_EQ(on_display(d, "xdotool mousemove " + std::to_string(ox) + " " + std::to_string(oy)), 0);
  EXPECT_TRUE(eventually([&] { return client.top_level_at(static_cast<std::int16_t>(ox), static_cast<std::int16_t>(oy)) ==
                                      client.top_level_of(below); }, 5s));

  // A compositing manager takes over: the whole (transparent) window is drawn again; and when
  // compositing stops, only the page.
  ASSERT_TRUE(display_->start_window_manager(true));
  EXPECT_TRUE(eventually([&] { return status_of(app)["region_box"].is_null(); })) << status_of(app).dump();
  ASSERT_TRUE(display_->start_window_manager(false));
  EXPECT_TRUE(eventually([&] { return !status_of(app)["region_box"].is_null(); })) << status_of(app).dump();
}

TEST_F(ShellOverlay, ScaleTwoPlacesAndShapesInPhysicalPixels) {
  start_display();
  if (display_->name().empty()) return;
  const std::string& d = display_->name();
  auto env = kNoFirstRunNotice;
  env["GDK_SCALE"] = "2";
  Velquin app(root_, d, env, {"--mode", "region"});
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();

  // 12 logical pixels are 24 physical ones on every side.
  json status;
  ASSERT_TRUE(eventually([&] {
    status = status_of(app);
    return status["window_rect"] == json::parse("[24,24,1896,1056]");
  })) << status.dump();
  EXPECT_EQ(status["scale"], 2.0);
  EXPECT_EQ(status["monitors"][0]["scale"], 2.0);
  EXPECT_EQ(status["monitors"][0]["size"], json::parse("[1920,1080]"));

  // Rectangles in logical pixels (sent once the page has sent its own, which it does not repeat
  // while its layout stays) become a region twice their size, edges outwards.
  ASSERT_FALSE(page_rects(app).empty());
  auto set = app.call("set_regions", {{"rects", json::parse(R"([{"x":10.3,"y":20,"w":5,"h":40,"r":0}])")}});
  ASSERT_TRUE(set);
  EXPECT_EQ(status_of(app)["region_box"], json::parse("[20,40,31,120]"));
}

// Without a compositing manager the window's pixels that the page has not drawn yet come out
// black: what the page shows (the first-run notice's card over the panel) must be drawn before it
// is shown. Ten starts, the screen's middle (where both lie) read over and over from the start
// until the card has shown: never a black block there, and the card shows in the end.
TEST_F(ShellOverlay, WithoutCompositingTheFirstRunNoticeIsNeverShownBeforeItIsDrawn) {
  start_display(false, false);
  if (HasFatalFailure()) return;
  const std::string& d = display_->name();
  Client client(d);
  client.backdrop(kGreen);
  ASSERT_TRUE(eventually([&] { return alike(client.pixel(960, 540), kGreen); })) << "the desktop does not show";
  // The middle of the 1920x1080 screen, inside the notice's card (560 wide, about 600 high,
  // centred in the window) and the panel behind it.
  constexpr std::int16_t kLeft = 780, kTop = 390;
  constexpr std::uint16_t kWidth = 360, kHeight = 300;
  // The share of black pixels in the middle, and whether the card's white fills it.
  const auto look = [&] {
    const auto px = client.pixels(kLeft, kTop, kWidth, kHeight);
    if (px.empty()) return std::make_pair(0.0, 0.0);
    std::size_t black = 0, white = 0;
    for (const std::uint32_t p : px) {
      const int sum = static_cast<int>((p >> 16) & 0xFF) + static_cast<int>((p >> 8) & 0xFF) + static_cast<int>(p & 0xFF);
      black += sum < 60 ? 1 : 0;
      white += sum > 690 ? 1 : 0;
    }
    return std::make_pair(static_cast<double>(black) / static_cast<double>(px.size()),
                          static_cast<double>(white) / static_cast<double>(px.size()));
  };
  for (int start = 1; start <= 10; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const fs::path folders = root_ / ("start-" + std::to_string(start));
    Velquin app(folders, d, {{"CVL_ALLOW_MULTIPLE", "1"}, {"CVL_SHOW_FIRST_RUN", "1"}});
    double worst = 0.0;
    int frames = 0, shown = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    // Until the card has filled the middle in 20 readings in a row.
    while (shown < 20 && std::chrono::steady_clock::now() < deadline) {
      const auto [black, white] = look();
      worst = std::max(worst, black);
      shown = white > 0.6 ? shown + 1 : 0;
      ++frames;
    }
    EXPECT_EQ(shown, 20) << "the card never showed; " << app.errors();
    EXPECT_LT(worst, 0.2) << "a black block in the middle of the screen: " << worst * 100 << " % of it black, in "
                          << frames << " readings";
  }
}
