// The overlay's behaviour over in-memory window, pointer and stacking services: placement on a
// monitor, the window's shape from the page's rectangles, polling click-through, the foreground
// watcher's decisions, set-up and the overlay commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "app/overlay.h"

using namespace desktop;
using ipc::Json;
using namespace std::chrono_literals;

namespace {

// Checks the overlay's functions one at a time against a FakeWindow, which keeps a readable state
// and a list of the requests it received. A test sets up monitors, scale or compositing, calls a
// function with an Overlay, then compares the reply, the window's state and the order of requests.
// The Overlay carries what the functions share: margin, monitor index, rectangles, mode and native
// window. Boxes are left, top, right, bottom in physical pixels, while margins and the page's
// rectangles are logical and get multiplied by the scale. The last tests go through a whole App
// and its command table.
MonitorInfo monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  return MonitorInfo{std::move(name), x, y, w, h, scale,
                     ScreenBox{x, y, x + static_cast<std::int32_t>(w), y + static_cast<std::int32_t>(h)}};
}

// The handle is not zero, which lets setup_overlay take it over as the overlay's native window.
// The setup test compares against this same value.
std::shared_ptr<FakeWindow> window_with(std::vector<MonitorInfo> monitors) {
  auto w = std::make_shared<FakeWindow>();
  w->update([&](FakeWindow::State& s) {
    s.monitors = std::move(monitors);
    s.handle = 0x4a00007;
  });
  return w;
}

// Matches at the start of the recorded text, so "place" finds a placement whatever its numbers,
// and "set_region" does not count "set_drawn_region".
int count_calls(const FakeWindow& w, const std::string& prefix) {
  int n = 0;
  for (const auto& c : w.calls()) n += c.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace

TEST(OverlayPlacement, InsetOnTheChosenMonitorScaledAndCycled) {
  auto window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0), monitor("B", 1920, 0, 2560, 1440, 1.5)});
  Overlay overlay;
  overlay.set_margin(12.0);

  // The margin comes off both sides: 1920 - 2 * 12 = 1896 and 1080 - 2 * 12 = 1056.
  EXPECT_EQ(apply_overlay_placement(overlay, *window, 0).value(), "monitor 0 -> 12,12 1896x1056");
  EXPECT_EQ(window->state().x, 12);
  EXPECT_EQ(window->state().width, 1896u);
  // 12 logical pixels at scale 1.5 are 18 physical ones; the index wraps.
  EXPECT_EQ(apply_overlay_placement(overlay, *window, 3).value(), "monitor 1 -> 1938,18 2524x1404");
  EXPECT_EQ(window->state().height, 1404u);

  // next_monitor cycles and stores the index.
  EXPECT_EQ(next_overlay_monitor(overlay, *window).value(), "monitor 1 -> 1938,18 2524x1404");
  EXPECT_EQ(overlay.monitor_index(), 1u);
  EXPECT_EQ(next_overlay_monitor(overlay, *window).value(), "monitor 0 -> 12,12 1896x1056");
  EXPECT_EQ(overlay.monitor_index(), 0u);
}

TEST(OverlayPlacement, EdgeCasesAndFailures) {
  Overlay overlay;
  overlay.set_margin(12.0);
  // One monitor: next keeps index 0 and places again.
  auto one = window_with({monitor("A", 0, 0, 1280, 800, 1.0)});
  EXPECT_EQ(next_overlay_monitor(overlay, *one).value(), "monitor 0 -> 12,12 1256x776");
  EXPECT_EQ(count_calls(*one, "place"), 1);

  // A monitor smaller than the margins: the size is clamped to 1, the text keeps the raw size.
  auto tiny = window_with({monitor("T", 0, 0, 20, 10, 1.0)});
  // 20 - 24 = -4 and 10 - 24 = -14. The window's size is unsigned, so a negative result must not
  // reach it, while the text still shows what was computed.
  EXPECT_EQ(apply_overlay_placement(overlay, *tiny, 0).value(), "monitor 0 -> 12,12 -4x-14");
  EXPECT_EQ(tiny->state().width, 1u);
  EXPECT_EQ(tiny->state().height, 1u);

  auto none = window_with({});
  // An index cannot wrap around an empty list, so both functions answer with an error instead of
  // placing.
  EXPECT_EQ(apply_overlay_placement(overlay, *none, 0).error(), "no monitors");
  EXPECT_EQ(next_overlay_monitor(overlay, *none).error(), "no monitors");

  auto broken = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
  // When the monitors cannot be listed, the window's own message comes back unchanged, distinct
  // from an empty list.
  broken->update([](FakeWindow::State& s) { s.monitors_error = "no display is open"; });
  EXPECT_EQ(next_overlay_monitor(overlay, *broken).error(), "no display is open");

  // One request moves and resizes; a refused one is the failure.
  auto refusing = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
  refusing->update([](FakeWindow::State& s) { s.fail_requests = "the window shell has stopped"; });
  EXPECT_EQ(apply_overlay_placement(overlay, *refusing, 0).error(), "the window shell has stopped");
  // The refused request is recorded too, and it is the single one: no second attempt and no
  // separate resize follows.
  EXPECT_EQ(refusing->calls(), (std::vector<std::string>{"place 12,12 1896x1056"}));
}

// The monitors change under the overlay: it is placed again on the monitor it stood on (by its
// name), or on the primary one when that monitor is gone.
TEST(OverlayPlacement, FollowsTheMonitorItStandsOnWhenTheMonitorsChange) {
  auto primary = [](MonitorInfo m) {
    m.primary = true;
    return m;
  };
  // One row is a change of monitors: the overlay is placed on `before` at `placed_at`, the list
  // becomes `after`, and `index` and `text` are what following it must give. When the monitor
  // ahead of B goes, B slides from index 1 to 0 but keeps its position, so the corner is still
  // 1920 + 12 = 1932. With two monitors of the same name, the name cannot decide and index 1 does,
  // giving 1600 - 24 = 1576 by 900 - 24 = 876.
  const struct Case {
    const char* what;
    std::uint64_t placed_at;
    std::vector<MonitorInfo> before, after;
    std::uint64_t index;
    std::string text;
  } cases[] = {
      {"its monitor grows", 0, {monitor("A", 0, 0, 1280, 800, 1.0)}, {monitor("A", 0, 0, 1920, 1080, 1.0)}, 0,
       "monitor 0 -> 12,12 1896x1056"},
      {"its monitor moves", 1, {monitor("A", 0, 0, 1920, 1080, 1.0), monitor("B", 1920, 0, 1280, 800, 1.0)},
       {monitor("A", 0, 0, 1920, 1080, 1.0), monitor("B", 1920, 280, 1280, 800, 1.0)}, 1, "monitor 1 -> 1932,292 1256x776"},
      {"a monitor before it goes", 1, {monitor("A", 0, 0, 1920, 1080, 1.0), monitor("B", 1920, 0, 1280, 800, 1.0)},
       {monitor("B", 1920, 0, 1280, 800, 1.0)}, 0, "monitor 0 -> 1932,12 1256x776"},
      {"a monitor comes before it", 0, {monitor("B", 1920, 0, 1280, 800, 1.0)},
       {monitor("A", 0, 0, 1920, 1080, 1.0), monitor("B", 1920, 0, 1280, 800, 1.0)}, 1, "monitor 1 -> 1932,12 1256x776"},
      {"its monitor goes: the primary", 0, {monitor("A", 0, 0, 1920, 1080, 1.0), primary(monitor("B", 1920, 0, 1280, 800, 1.0))},
       {monitor("C", 0, 0, 1600, 900, 1.0), primary(monitor("B", 1920, 0, 1280, 800, 1.0))}, 1, "monitor 1 -> 1932,12 1256x776"},
      {"its monitor goes, no primary: the first", 1, {monitor("A", 0, 0, 1920, 1080, 1.0), monitor("B", 1920, 0, 1280, 800, 1.0)},
       {monitor("A", 0, 0, 1920, 1080, 1.0)}, 0, "monitor 0 -> 12,12 1896x1056"},
      {"two monitors by one name: the one at its index", 1,
       {monitor("Same", 0, 0, 1920, 1080, 1.0), monitor("Same", 1920, 0, 1280, 800, 1.0)},
       {monitor("Same", 0, 0, 1920, 1080, 1.0), monitor("Same", 1920, 0, 1600, 900, 1.0)}, 1, "monitor 1 -> 1932,12 1576x876"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Overlay overlay;
    overlay.set_margin(12.0);
    auto window = window_with(c.before);
    // Stored separately, because applying a placement does not store the index it was given.
    overlay.set_monitor_index(c.placed_at);
    ASSERT_TRUE(apply_overlay_placement(overlay, *window, c.placed_at).ok());
    // Changing the list moves nothing by itself; the overlay is placed again by the follow call.
    window->update([&](FakeWindow::State& s) { s.monitors = c.after; });
    auto placed = follow_monitor_change(overlay, *window);
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(placed.value(), c.text);
    // Following a change does store the index it ends on, so a later step to the next monitor
    // counts from the right place.
    EXPECT_EQ(overlay.monitor_index(), c.index);
  }
  auto gone = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
  // This overlay was not placed before, and there is no monitor to fall back on either.
  Overlay overlay;
  gone->update([](FakeWindow::State& s) { s.monitors.clear(); });
  EXPECT_EQ(follow_monitor_change(overlay, *gone).error(), "no monitors");
}

TEST(OverlayPlacement, TheReplySaysWhereTheWindowManagerPutTheWindow) {
  Overlay overlay;
  overlay.set_margin(12.0);
  auto window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0), monitor("B", 1920, 0, 1280, 800, 1.0)});
  // `text` is the reply when `ok` is true and the error otherwise. Without a box in `wm_places_at`
  // the window lands where it was asked to.
  struct Case {
    const char* what;
    std::optional<ScreenBox> wm_places_at;
    bool ok;
    std::string text;
  };
  // The request is for 1932,12 on monitor 1, which spans 1920 to 3200 across and 0 to 800 down.
  // The second box lies inside that, so it is accepted and reported with its real size: 3188 -
  // 1932 = 1256 by 794 - 30 = 764. The third starts at 1304, left of 1920, and so reaches onto
  // monitor 0; that is a failure, and its text gives both the actual and the requested place.
  const std::vector<Case> cases = {
      {"where asked", std::nullopt, true, "monitor 1 -> 1932,12 1256x776"},
      {"moved on the monitor (clear of a panel)", ScreenBox{1932, 30, 3188, 806 - 12}, true,
       "monitor 1 -> 1932,30 1256x764"},
      {"pushed back across two monitors", ScreenBox{1304, 12, 3200, 1068}, false,
       "the window manager put the overlay at 1304,12 1896x1056 instead of 1932,12 1256x776 on monitor 1"},
  };
  for (const Case& c : cases) {
    // The window is shared by the cases, so both fields are set anew for each one.
    window->update([&](FakeWindow::State& s) {
      s.shown = true;
      s.wm_places_at = c.wm_places_at;
    });
    auto placed = apply_overlay_placement(overlay, *window, 1);
    // This one stops the test, because the next line reads the value or the error according to
    // `c.ok`, and the wrong one must not be touched.
    ASSERT_EQ(placed.ok(), c.ok) << c.what;
    EXPECT_EQ(c.ok ? placed.value() : placed.error(), c.text) << c.what;
  }
}

TEST(OverlayRegion, RectanglesBecomeWholePixelPieces) {
  // Square below a radius of half a pixel, edges scaled outwards.
  EXPECT_EQ(window_region_pieces({Rect{10, 20, 100, 40, 0.5}}, 1.0), (std::vector<ScreenBox>{{10, 20, 110, 60}}));
  // Left is 10.3 * 1.5 = 15.45, rounded down to 15; right is 15.3 * 1.5 = 22.95, rounded up to 23;
  // the bottom goes from 1.5 up to 2. Rounding outwards keeps partly covered pixels inside the
  // piece.
  EXPECT_EQ(window_region_pieces({Rect{10.3, 0, 5, 1, 0}}, 1.5), (std::vector<ScreenBox>{{15, 0, 23, 2}}));
  // Rounded: one pixel wider and taller, corners cut in, the middle straight.
  const auto round = window_region_pieces({Rect{10, 20, 100, 40, 0.6}}, 1.0);
  EXPECT_EQ(pieces_box(round), (ScreenBox{10, 20, 111, 61}));
  const auto radius8 = window_region_pieces({Rect{0, 0, 100, 40, 8}}, 1.0);
  // Has to hold before front() is read below, since an empty list has no first piece.
  ASSERT_EQ(pieces_box(radius8), (ScreenBox{0, 0, 101, 41}));
  EXPECT_GT(radius8.front().left, 0) << "the top row is cut in at the corners";
  bool straight_middle = false;
  // Looks for a piece that spans the full width, 0 to 101, and contains row 20, the middle of the
  // 41 rows. The bottom edge is exclusive, hence the strict comparison.
  for (const ScreenBox& p : radius8) straight_middle |= p.left == 0 && p.right == 101 && p.top <= 20 && p.bottom > 20;
  EXPECT_TRUE(straight_middle);
  // Not a number counts as 0 (both edges here: nothing); huge values stay inside the X range,
  // and a huge rounded corner only costs the rows the X range holds.
  EXPECT_TRUE(window_region_pieces({Rect{std::nan(""), 0, 10, 10, 0}}, 1.0).empty());
  // X11 keeps window coordinates in signed 16 bits, so 32767 is the largest edge that can be
  // passed on.
  EXPECT_EQ(window_region_pieces({Rect{0, 0, 1e12, 1e12, 0}}, 1.0), (std::vector<ScreenBox>{{0, 0, 32767, 32767}}));
  // From -32768 to 32767 there are 65536 rows, so one piece per row is the upper bound, however
  // large the radius.
  EXPECT_LE(window_region_pieces({Rect{-1e12, -1e12, 2e12, 2e12, 1e12}}, 1.0).size(), 65536u);
  // A rectangle without area gives no piece, not an empty one.
  EXPECT_TRUE(window_region_pieces({Rect{5, 5, 0, 0, 0}}, 1.0).empty());
  // No pieces means no box at all, which differs from a box of zeros.
  EXPECT_FALSE(pieces_box({}));
}

TEST(OverlayRegion, RegionModeReshapesAndPollingModeDoesNot) {
  auto window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
  window->update([](FakeWindow::State& s) { s.scale = 2.0; });
  Overlay overlay;
  set_interactive_rects(overlay, *window, {Rect{10, 20, 100, 40, 0}});
  // Scale 2 doubles the edges: 10 and 20 become 20 and 40, and the far corner 110, 60 becomes 220,
  // 120.
  EXPECT_EQ(window->state().region_pieces, (std::vector<ScreenBox>{{20, 40, 220, 120}}));
  EXPECT_EQ(overlay.change_counter(), 1u);
  set_interactive_rects(overlay, *window, {});
  // The field is optional. An empty list is a shape that takes no mouse input anywhere, whereas an
  // unset field would mean that no shape is applied.
  EXPECT_EQ(window->state().region_pieces, std::vector<ScreenBox>{});
  EXPECT_EQ(window->state().region, ScreenBox{});  // an empty region, not none

  // Window events reshape only in region mode and once set up.
  overlay.set_rects({Rect{0, 0, 10, 10, 0}});
  // The two requests so far came from set_interactive_rects. The event adds none, because
  // native_window is not set yet.
  reapply_region_on_event(overlay, *window, WindowEvent::ScaleChanged);
  EXPECT_EQ(count_calls(*window, "set_region"), 2) << "not set up yet";
  // A native window other than zero is what marks the overlay as set up for the event handler.
  overlay.native_window = 7;
  // An unrelated event is ignored and the scale change after it reshapes, which brings the number
  // of requests to three.
  reapply_region_on_event(overlay, *window, WindowEvent::Other);
  reapply_region_on_event(overlay, *window, WindowEvent::ScaleChanged);
  EXPECT_EQ(window->state().region_pieces, (std::vector<ScreenBox>{{0, 0, 20, 20}}));

  overlay.polling_mode = true;
  set_interactive_rects(overlay, *window, {Rect{1, 1, 5, 5, 0}});
  reapply_region_on_event(overlay, *window, WindowEvent::Resized);
  // Still three: in polling mode neither new rectangles nor a resize sets an input shape.
  EXPECT_EQ(count_calls(*window, "set_region"), 3);
  // The rectangles are stored all the same, since the poller compares the pointer with them.
  EXPECT_EQ(overlay.rects(), (std::vector<Rect>{Rect{1, 1, 5, 5, 0}}));
}

TEST(OverlayRegion, PollingModeDrawsOnlyTheRectanglesWhereTheScreenIsNotComposited) {
  auto window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
  window->update([](FakeWindow::State& s) { s.composited = false; });
  Overlay overlay;
  overlay.polling_mode = true;
  overlay.native_window = 7;
  // Transparent pixels would be drawn opaque: only the page's rectangles are drawn, the mouse
  // is still the poller's business.
  set_interactive_rects(overlay, *window, {Rect{10, 20, 100, 40, 0}});
  EXPECT_EQ(window->state().drawn_pieces, (std::vector<ScreenBox>{{10, 20, 110, 60}}));
  // The region is the box around the pieces, and with one rectangle the two are equal.
  EXPECT_EQ(window->state().region, (ScreenBox{10, 20, 110, 60}));
  EXPECT_FALSE(window->state().region_pieces) << "no input shape";
  // A compositing manager starts: the whole window is drawn again; it stops: the rectangles.
  window->update([](FakeWindow::State& s) { s.composited = true; });
  reapply_region_on_event(overlay, *window, WindowEvent::CompositingChanged);
  // Unset means that drawing is not restricted, unlike an empty list, which would draw nothing.
  EXPECT_FALSE(window->state().drawn_pieces);
  EXPECT_FALSE(window->state().region);
  window->update([](FakeWindow::State& s) { s.composited = false; });
  reapply_region_on_event(overlay, *window, WindowEvent::CompositingChanged);
  EXPECT_EQ(window->state().drawn_pieces, (std::vector<ScreenBox>{{10, 20, 110, 60}}));
}

// A dialog's dimmed backdrop covers the whole window: it takes the mouse, but a screen that does
// not blend the window with the desktop would draw its translucent pixels black. There only the
// other rectangles (the dialog's card, the panel) are drawn; the region's box stays the cut's.
TEST(OverlayRegion, BackdropsTakeTheMouseButAreDrawnOnlyWhereTheScreenBlends) {
  // The sixth field marks the second rectangle as the backdrop. It covers the whole 800 by 600
  // area, while the other two are the parts that must remain visible without blending.
  const std::vector<Rect> dialog = {Rect{10, 20, 100, 40, 0}, Rect{0, 0, 800, 600, 0, true}, Rect{300, 200, 200, 100, 0}};
  // `all` is what takes the mouse and `drawn` is the same list without the backdrop; the order of
  // the page is kept in both.
  const std::vector<ScreenBox> all = {{10, 20, 110, 60}, {0, 0, 800, 600}, {300, 200, 500, 300}};
  const std::vector<ScreenBox> drawn = {{10, 20, 110, 60}, {300, 200, 500, 300}};
  // Mode and compositing are independent, so the four combinations are tried with a new window and
  // overlay each time.
  struct Case {
    bool polling, composited;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.polling ? "polling" : "region") + (c.composited ? ", composited" : ", not composited"));
    auto window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
    window->update([&](FakeWindow::State& s) { s.composited = c.composited; });
    Overlay overlay;
    overlay.polling_mode = c.polling;
    overlay.native_window = 7;
    set_interactive_rects(overlay, *window, dialog);
    if (c.polling) {
      EXPECT_FALSE(window->state().region_pieces) << "the poller hands out the mouse";
      if (c.composited) {
        EXPECT_FALSE(window->state().drawn_pieces);
      } else {
        EXPECT_EQ(window->state().drawn_pieces, drawn);
      }
    } else {
      EXPECT_EQ(window->state().region_pieces, all);
      // Region mode hands over the reduced list whether or not the screen blends. The choice
      // between the two is left to the window.
      EXPECT_EQ(window->state().drawn_pieces, drawn) << "the window draws the whole cut where the screen blends it";
      // The box still includes the backdrop: it spans 0,0 to 800,600, although the drawn pieces
      // alone would reach just 500,300.
      EXPECT_EQ(window->state().region, (ScreenBox{0, 0, 800, 600}));
    }
    // The dialog closes: drawn as cut again.
    set_interactive_rects(overlay, *window, {dialog[0]});
    if (!c.polling) {
      // Without a backdrop, what is drawn equals the cut, so no separate drawing list is kept.
      EXPECT_FALSE(window->state().drawn_pieces);
    } else if (!c.composited) {
      // Polling mode has no cut to rely on, so here the list stays and shrinks to the one
      // rectangle left.
      EXPECT_EQ(window->state().drawn_pieces, (std::vector<ScreenBox>{all[0]}));
    }
  }
}

TEST(OverlayPolling, OneRequestOnEntryAndOneOnLeaving) {
  auto window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
  window->update([](FakeWindow::State& s) { s.scale = 1.5; });
  Overlay overlay;
  overlay.polling_mode = true;
  overlay.native_window = 9;
  overlay.set_rects({Rect{10, 10, 20, 20, 4}});  // physical 15..45 from the window's corner
  platform::FakePointerProbe pointer;
  // The test calls step() itself instead of running a thread, so each pointer position is
  // evaluated exactly when the test says so.
  ClickThroughPoller poller(overlay, *window, pointer);

  // The sample holds the pointer and then the window's corner, both on the screen. With the corner
  // at 100,100, a pointer at 115,115 is at 15,15 inside the window.
  auto at = [&](int x, int y) { pointer.set(platform::PointerSample{x, y, 100, 100}); };
  at(50, 50);  // outside (left of the window)
  poller.step();
  // The first step sends its request even though nothing was entered or left, which brings the
  // window to a known state.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"set_ignore_mouse true"}));
  at(115, 115);  // on the rectangle's corner: bounds count
  poller.step();
  at(130, 120);
  poller.step();
  poller.step();
  // 145 - 100 = 45 is exactly the far edge, and the edge still counts as inside.
  at(145, 145);
  poller.step();
  // Four steps inside the rectangle made one request. Repeating it at every step would flood the
  // window with calls that change nothing.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"set_ignore_mouse true", "set_ignore_mouse false"}));
  // One pixel further, 46 is past the edge at 45, so the window lets the mouse through again.
  at(146, 145);
  poller.step();
  EXPECT_EQ(window->calls().back(), "set_ignore_mouse true");
  EXPECT_EQ(window->calls().size(), 3u);

  // New rectangles under a still pointer are evaluated; a failed sample changes nothing.
  overlay.set_rects({Rect{0, 0, 100, 100, 0}});
  // The pointer is still at 46,45. The new rectangle reaches from 0 to 150 at scale 1.5, so it now
  // contains the pointer without any movement.
  poller.step();
  EXPECT_EQ(window->calls().back(), "set_ignore_mouse false");
  // An empty sample says nothing about where the pointer is, so the last state is kept rather than
  // guessed.
  pointer.set(std::nullopt);
  poller.step();
  EXPECT_EQ(window->calls().size(), 4u);
}

TEST(OverlayForeground, ReassertsUnlessAboveOwnOrFullScreen) {
  auto window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0), monitor("B", 1920, 0, 1280, 800, 1.0)});
  Overlay overlay;
  platform::FakeStackingWatch stacking;
  // `area` is left, top, right, bottom on the screen. The flags for the own process and the
  // desktop keep their defaults unless a case sets them.
  auto activation = [](std::uint64_t w, std::array<std::int32_t, 4> area) {
    platform::Activation a;
    a.window = w;
    a.area = area;
    return a;
  };
  const auto normal = activation(0x600001, {100, 100, 700, 500});
  on_foreground_change(overlay, *window, stacking, normal);  // not set up: nothing
  EXPECT_EQ(stacking.keep_above_calls(), 0);

  overlay.native_window = 0x4a00007;
  // A window that is already above needs no request, and the counter must not move either.
  stacking.set_above(0x4a00007, true);
  on_foreground_change(overlay, *window, stacking, normal);
  EXPECT_EQ(overlay.topmost_reasserts.load(), 0u) << "still above";

  stacking.set_above(0x4a00007, false);
  // The area equals the box of monitor B, 1920 to 3200 by 0 to 800. The overlay steps back for a
  // full-screen window even on a monitor other than its own.
  on_foreground_change(overlay, *window, stacking, activation(0x600002, {1920, 0, 3200, 800}));
  EXPECT_EQ(overlay.topmost_reasserts.load(), 0u) << "full screen on the second monitor stays in front";
  platform::Activation own = normal;
  // Activating one of the application's own windows, such as the overlay itself, must not set off
  // another request.
  own.own_process = true;
  on_foreground_change(overlay, *window, stacking, own);
  EXPECT_EQ(stacking.keep_above_calls(), 0);

  // The same activation as at the start, now with the overlay set up, not above, and neither
  // exception in play: this is the case that acts.
  on_foreground_change(overlay, *window, stacking, normal);
  EXPECT_EQ(overlay.topmost_reasserts.load(), 1u);
  EXPECT_TRUE(stacking.is_above(0x4a00007));
  // The desktop covering the screen is no full-screen application.
  stacking.set_above(0x4a00007, false);
  // 0,0 to 3200,1080 covers both monitors, so by its area alone it would pass for full screen. The
  // desktop flag is what lets the overlay go back on top.
  platform::Activation desk = activation(0x100, {0, 0, 3200, 1080});
  desk.desktop = true;
  on_foreground_change(overlay, *window, stacking, desk);
  EXPECT_EQ(overlay.topmost_reasserts.load(), 2u);
}

TEST(OverlaySetup, PlacesShapesHidesFocusAndStartsItsThreads) {
  auto window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
  {
    Overlay overlay;
    OverlayOptions options;
    options.label = "elsewhere";
    // The label is checked against the window, and a mismatch ends the set-up with an error.
    EXPECT_EQ(setup_overlay(overlay, window, options, {}).error(), "no window labelled 'elsewhere'");
  }
  // A new window, so the list of calls compared below starts empty.
  window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
  Overlay overlay;
  // Shared, because set-up takes ownership of the watch it opens while the test still has to send
  // activations and read results.
  auto stacking = std::make_shared<platform::FakeStackingWatch>();
  OverlayServices services;
  services.open_stacking = [stacking]() -> vq::Result<std::unique_ptr<platform::StackingWatch>, std::string> {
    // The hub owns what it opens: hand it a forwarding watch over the test's fake.
    struct Forward : platform::StackingWatch {
      std::shared_ptr<platform::FakeStackingWatch> f;
      std::optional<platform::Activation> next() override { return f->next(); }
      void close() override { f->close(); }
      bool is_above(std::uint64_t w) override { return f->is_above(w); }
      void keep_above(std::uint64_t w) override { f->keep_above(w); }
    };
    auto fw = std::make_unique<Forward>();
    fw->f = stacking;
    return std::unique_ptr<platform::StackingWatch>(std::move(fw));
  };
  OverlayOptions options;  // polling mode, monitor 0, inset 12
  ASSERT_TRUE(setup_overlay(overlay, window, options, services).ok());
  // The order is part of the contract: place, protection, click-through and focus are settled
  // before "show", so the window does not appear for a moment in the wrong spot or take the focus.
  // Click-through starts on, and the poller lifts it once the pointer is over a rectangle.
  EXPECT_EQ(window->calls(),
            (std::vector<std::string>{"place 12,12 1896x1056", "set_content_protection true", "set_ignore_mouse true",
                                      "set_drawn_region none", "set_focusable false", "show"}));
  EXPECT_TRUE(overlay.polling_mode.load());
  EXPECT_FALSE(overlay.focused.load());
  EXPECT_EQ(overlay.native_window.load(), 0x4a00007);
  EXPECT_EQ(overlay.label(), "overlay");

  // The foreground watcher runs on its own thread.
  stacking->activate(platform::Activation{0x600001, false, false, std::array<std::int32_t, 4>{0, 0, 10, 10}});
  // The activation is handled on another thread, so the counter may be read only after the watcher
  // has finished with it.
  ASSERT_TRUE(stacking->wait_idle(5000));
  EXPECT_EQ(overlay.topmost_reasserts.load(), 1u);
  // The delayed placement places the window once more.
  for (int i = 0; i < 100 && count_calls(*window, "place") < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_calls(*window, "place"), 2);
  overlay.stop_threads();  // ends the watcher's wait

  // Region mode: an empty region first, no polling.
  auto regional = window_with({monitor("A", 0, 0, 1920, 1080, 1.0)});
  Overlay second;
  options.region_mode = true;
  // Empty services are accepted: without a way to open a stacking watch, set-up still succeeds.
  ASSERT_TRUE(setup_overlay(second, regional, options, {}).ok());
  // Set but empty, so until the page sends its rectangles no part of the window takes the mouse.
  EXPECT_EQ(regional->state().region_pieces, std::vector<ScreenBox>{});
  EXPECT_FALSE(second.polling_mode.load());
}

namespace {

// Runs the overlay commands on a complete App with two monitors. The margin is set on the hub that
// the commands use, so the expected positions follow from 12 as in the placement tests. Arguments
// and replies stay plain text, which lets a test check the exact JSON.
class OverlayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    window = window_with({monitor("A", 0, 0, 1920, 1080, 1.0), monitor("B", 1920, 0, 1280, 800, 1.0)});
    app = std::make_unique<App>(window, std::make_shared<FakeAppPort>());
    app->hubs().get<Overlay>()->set_margin(12.0);
  }
  std::pair<bool, std::string> call(const std::string& name, const std::string& args = "{}") {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args, [&](bool ok, std::string text) { done.set_value({ok, text}); }));
    // Blocks until the reply arrives. That also keeps `done` alive for the callback, which refers
    // to it.
    return done.get_future().get();
  }
  std::shared_ptr<FakeWindow> window;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(OverlayCommands, SetRegionsStoresAndShapesInBothForms) {
  // A rectangle may be an object with named fields or a list in the order x, y, w, h, r, and one
  // call may mix the two.
  EXPECT_EQ(call("set_regions", R"({"rects":[{"x":10,"y":20,"w":100,"h":40,"r":0},[0,0,5,5,0]]})"),
            (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(window->state().region_pieces, (std::vector<ScreenBox>{{10, 20, 110, 60}, {0, 0, 5, 5}}));
  auto status = Json::parse(call("get_status").second);
  // The status gives both back as objects, whichever form they arrived in.
  EXPECT_EQ(status["interactive_rects"],
            Json::parse(R"([{"x":10.0,"y":20.0,"w":100.0,"h":40.0,"r":0.0},{"x":0.0,"y":0.0,"w":5.0,"h":5.0,"r":0.0}])"));
  // The box around both: left and top from the second rectangle, 0,0, right and bottom from the
  // first, 110,60.
  EXPECT_EQ(status["region_box"], Json::parse("[0,0,110,60]"));

  // A bad element rejects the call and keeps the previous rectangles.
  auto [ok, text] = call("set_regions", R"({"rects":[{"x":1,"y":2,"w":3,"h":4}]})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, R"("invalid args `rects` for command `set_regions`: missing field `r`")");
  // Still the two rectangles from the first call: the list is replaced after the whole of it has
  // been read, not element by element.
  EXPECT_EQ(app->hubs().get<Overlay>()->rects().size(), 2u);
  // An empty list is valid input and clears the rectangles, unlike a malformed one.
  EXPECT_EQ(call("set_regions", R"({"rects":[]})").first, true);
  EXPECT_TRUE(app->hubs().get<Overlay>()->rects().empty());
}

TEST_F(OverlayCommands, NextMonitorAnswersWithThePlacement) {
  // The reply is a JSON string, hence the inner quotes. The numbers are 1920 + 12 = 1932, 1280 -
  // 24 = 1256 and 800 - 24 = 776.
  EXPECT_EQ(call("next_monitor"), (std::pair<bool, std::string>{true, R"("monitor 1 -> 1932,12 1256x776")"}));
  EXPECT_EQ(Json::parse(call("get_status").second)["monitor_index"], 1);
  EXPECT_EQ(call("next_monitor").second, R"("monitor 0 -> 12,12 1896x1056")");
  window->update([](FakeWindow::State& s) { s.monitors.clear(); });
  // The placement error becomes the failed reply, again as a JSON string.
  EXPECT_EQ(call("next_monitor"), (std::pair<bool, std::string>{false, R"("no monitors")"}));
}

TEST_F(OverlayCommands, StatusKeysInOrder) {
  // Parsed with the JSON type that keeps the order of the text, since the order of the keys is
  // what is checked here.
  auto status = ipc::OJson::parse(call("get_status").second);
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"hwnd",           "window_rect",       "ex_style",
                                             "topmost",        "topmost_reasserts", "non_activating",
                                             "click_through_ex_style", "scale",     "mode",
                                             "protected",      "monitor_index",     "interactive_rects",
                                             "region_box",     "monitors"};
  // Stops the test when there are too few keys, because the next line copies the first 14 and
  // would run past the end. Further keys may follow them.
  ASSERT_GE(keys.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 14), expected);
}
