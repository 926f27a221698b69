/*
 * Keeps a transparent-to-clicks overlay window in place, in front and clickable only where the
 * page has interactive rectangles. Setup places and shows the window, then starts threads for a
 * second placement, for following the pointer and for watching the active window. In region mode
 * the rectangles become a window shape; in polling mode a follower compares the pointer with them
 * and switches mouse handling for the whole window. The Overlay object holds the state these paths
 * share, and its change counter and wake function tell the follower about new rectangles. Its
 * threads refer back to it, so they are joined before it goes away.
 */
#include "app/overlay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/events.h"
#include "platform/files.h"

namespace desktop {

namespace {
constexpr const char* kTarget = "desktop::overlay";
// How long the click-through follower waits for a movement before it looks anyway.
constexpr std::chrono::milliseconds kIdleLook{250};
}  // namespace

// The overlay's own threads: each waits on the stop flag instead of sleeping blind, so the hub
// can stop and join them.
class OverlayThreads {
 public:
  ~OverlayThreads() { stop(); }

  // Does nothing once stopping, so no thread can be added behind the back of the joins in stop().
  void start(std::function<void(OverlayThreads&)> body) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    threads_.emplace_back([this, body = std::move(body)] { body(*this); });
  }
  // Sleeps for the duration; false when stopping.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // wait_for returns the value of the predicate, so a stop request ends the sleep early and
    // gives false, and a full sleep gives true.
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  // A blocking wait elsewhere (the foreground watch) that stop() must end.
  void on_stop(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    // stop() has already taken its list of wakers by now, so a late one would never be called and
    // its thread would stay blocked in the join. It is run at once instead.
    if (stopping_) {
      fn();
      return;
    }
    wakers_.push_back(std::move(fn));
  }
  void stop() {
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Taken out under the lock and called after it, so a waker runs without holding the mutex
      // that the threads need to see the flag.
      wakers.swap(wakers_);
    }
    cv_.notify_all();
    for (auto& w : wakers) w();
    // Joined without the mutex, because a thread on its way out still locks it in sleep() or
    // stopping(). The list cannot grow meanwhile: start() refuses once the flag is set.
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::function<void()>> wakers_;
  std::vector<std::thread> threads_;
};

Overlay::Overlay() : threads_(std::make_unique<OverlayThreads>()) {}
// Joined here, before any member is destroyed, because the thread bodies use this Overlay by
// reference.
Overlay::~Overlay() { threads_->stop(); }
void Overlay::stop_threads() { threads_->stop(); }

using ipc::Fields;
using ipc::Json;
using ipc::OJson;

const ipc::RecordKind<Rect>& rect_kind() {
  static const ipc::RecordKind<Rect> kind{
      "struct Rect", [](const Json& v) {
        Fields f(v, "Rect", {"x", "y", "w", "h", "r"});
        Rect r;
        r.x = f.f64("x");
        r.y = f.f64("y");
        r.w = f.f64("w");
        r.h = f.f64("h");
        r.r = f.f64("r");
        // A missing backdrop reads as false, which matches rect_json: it writes the field only
        // when true.
        r.backdrop = f.optional_boolean("backdrop").value_or(false);
        return r;
      }};
  return kind;
}

OJson rect_json(const Rect& r) {
  OJson j = OJson::object();
  j["x"] = r.x;
  j["y"] = r.y;
  j["w"] = r.w;
  j["h"] = r.h;
  j["r"] = r.r;
  if (r.backdrop) j["backdrop"] = true;
  return j;
}

std::vector<Rect> Overlay::rects() const {
  std::lock_guard l(mutex_);
  return rects_;
}
void Overlay::set_rects(std::vector<Rect> rects) {
  {
    std::lock_guard l(mutex_);
    rects_ = std::move(rects);
    // Lets the click-through follower notice new rectangles even when neither the pointer nor the
    // window has moved.
    ++changes_;
  }
  // Called outside the block above, because wake_follower() takes the same mutex.
  wake_follower();
}
void Overlay::set_follower_wake(std::function<void()> wake) {
  std::lock_guard l(mutex_);
  wake_follower_ = std::move(wake);
}
void Overlay::wake_follower() const {
  std::function<void()> wake;
  {
    std::lock_guard l(mutex_);
    wake = wake_follower_;
  }
  // Runs on a copy with the mutex released, so the wake function is free to use the overlay.
  if (wake) wake();
}
std::uint64_t Overlay::change_counter() const {
  std::lock_guard l(mutex_);
  return changes_;
}
std::string Overlay::label() const {
  std::lock_guard l(mutex_);
  return label_;
}
void Overlay::set_label(std::string label) {
  std::lock_guard l(mutex_);
  label_ = std::move(label);
}
std::uint64_t Overlay::monitor_index() const {
  std::lock_guard l(mutex_);
  return monitor_index_;
}
void Overlay::set_monitor_index(std::uint64_t index) {
  std::lock_guard l(mutex_);
  monitor_index_ = index;
}
double Overlay::margin() const {
  std::lock_guard l(mutex_);
  return margin_;
}
void Overlay::set_margin(double margin) {
  std::lock_guard l(mutex_);
  margin_ = margin;
}
std::string Overlay::placed_on() const {
  std::lock_guard l(mutex_);
  return placed_on_;
}
void Overlay::set_placed_on(std::string name) {
  std::lock_guard l(mutex_);
  placed_on_ = std::move(name);
}

void focus_overlay_window(Overlay& overlay, WindowPort& window, std::uint32_t input_time) {
  // The exchange makes the window focusable just on the change from released to focused. The focus
  // itself is asked for on every call unless the window says it has it; a failed query counts as
  // not having it.
  bool was_focused = overlay.focused.exchange(true);
  if (!was_focused) (void)window.set_focusable(true);
  auto has = window.has_focus();
  if (!has.ok() || !has.value()) (void)window.focus(input_time);
}

void release_overlay_window(Overlay& overlay, WindowPort& window) {
  // Does nothing when the overlay was not focused, so repeated releases send one request.
  if (overlay.focused.exchange(false)) (void)window.set_focusable(false);
}

bool set_overlay_protection(Overlay& overlay, WindowPort& window, bool on) {
  // The wish is stored whatever comes of it, so the diagnostics can show it next to the state that
  // was really applied.
  overlay.protection_wanted.store(on);
  bool applied = window.set_content_protection(on);
  if (on && !applied) {
    // Not reported as applied anywhere: the page reads the real state from get_status.
    diag::warn("desktop::overlay", "capture protection is not available on this desktop; the overlay stays visible to screen capture");
  }
  return applied;
}

namespace {

OJson box_json(const ScreenBox& b) { return OJson::array({b.left, b.top, b.right, b.bottom}); }

// Saturated to the 32-bit range; not a number gives 0.
std::int32_t saturate(double v) {
  // The limits are tested before the cast, because converting a double outside the target range is
  // undefined behaviour. 3e9 becomes 2147483647.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// X shapes are 16-bit: nothing of a window lies outside this range.
constexpr std::int64_t kShapeMin = -32768, kShapeMax = 32767;

std::int64_t clip(std::int64_t v) { return std::clamp(v, kShapeMin, kShapeMax); }

void add_piece(std::vector<ScreenBox>& out, std::int64_t l, std::int64_t t, std::int64_t r, std::int64_t b) {
  // A piece wholly outside the range collapses and is dropped: left -40000 and right -33000 both
  // clip to -32768, which leaves no width.
  l = clip(l), t = clip(t), r = clip(r), b = clip(b);
  if (r <= l || b <= t) return;
  ScreenBox piece{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t), static_cast<std::int32_t>(r),
                  static_cast<std::int32_t>(b)};
  // Rows of a rounded corner that cut the same span join into one piece.
  if (!out.empty() && out.back().left == piece.left && out.back().right == piece.right && out.back().bottom == piece.top) {
    out.back().bottom = piece.bottom;
    return;
  }
  out.push_back(piece);
}

// A rectangle with elliptic corners of the given diameter (both axes), as rows of pixels where
// the corners cut in and one piece for the straight middle.
void add_round_piece(std::vector<ScreenBox>& out, std::int64_t l, std::int64_t t, std::int64_t r, std::int64_t b,
                     std::int64_t diameter) {
  const double width = static_cast<double>(r - l), height = static_cast<double>(b - t);
  // The diameter is capped by each side, so a radius larger than the rectangle gives a full
  // ellipse and not crossing corners. Below half a pixel of radius the plain rectangle is used.
  const double rx = std::min(static_cast<double>(diameter), width) / 2.0;
  const double ry = std::min(static_cast<double>(diameter), height) / 2.0;
  if (rx < 0.5 || ry < 0.5) {
    add_piece(out, l, t, r, b);
    return;
  }
  // The number of pixel rows the corner touches, rounded up. With both radii 4, the four rows have
  // their centres 3.5, 2.5, 1.5 and 0.5 from the corner's centre line and are inset by 2, 1, 0 and
  // 0 pixels.
  const auto band = static_cast<std::int64_t>(std::ceil(ry));
  auto inset_at = [&](double dy) {  // dy: distance of the row's centre from the corner's centre line
    // Held at zero, so that rounding or a row beyond the ellipse cannot put a negative number
    // under the root.
    const double f = std::max(0.0, 1.0 - (dy * dy) / (ry * ry));
    return static_cast<std::int64_t>(std::llround(rx - rx * std::sqrt(f)));
  };
  // Only the rows inside the X range matter.
  const std::int64_t top_end = std::min(t + band, b);
  // Starting near the range's lower end keeps a rectangle that reaches far outside from costing a
  // step for each invisible row. The one row before the range is dropped by add_piece.
  for (std::int64_t y = std::max(t, kShapeMin - 1); y < top_end && y <= kShapeMax; ++y) {
    const double dy = (static_cast<double>(t) + ry) - (static_cast<double>(y) + 0.5);
    const std::int64_t in = inset_at(dy);
    add_piece(out, l + in, y, r - in, y + 1);
  }
  // Not above the end of the top band, so no row is added twice. At height 5 with full rounding
  // the band is 3: the top takes rows 0 to 2, the middle is empty and the bottom takes rows 3 and
  // 4.
  const std::int64_t bottom_start = std::max(b - band, top_end);
  add_piece(out, l, top_end, r, bottom_start);
  for (std::int64_t y = std::max(bottom_start, kShapeMin - 1); y < b && y <= kShapeMax; ++y) {
    const double dy = (static_cast<double>(y) + 0.5) - (static_cast<double>(b) - ry);
    const std::int64_t in = inset_at(dy);
    add_piece(out, l + in, y, r - in, y + 1);
  }
}

}  // namespace

std::vector<ScreenBox> window_region_pieces(const std::vector<Rect>& rects, double scale) {
  std::vector<ScreenBox> out;
  for (const Rect& rc : rects) {
    // Rounded outwards, so a pixel that is partly covered belongs to the piece. At scale 1.5, x =
    // 10.3 and w = 5 span 15.45 to 22.95 and give 15 to 23.
    const std::int64_t left = saturate(std::floor(rc.x * scale));
    const std::int64_t top = saturate(std::floor(rc.y * scale));
    const std::int64_t right = saturate(std::ceil((rc.x + rc.w) * scale));
    const std::int64_t bottom = saturate(std::ceil((rc.y + rc.h) * scale));
    if (rc.r > 0.5) {
      // The radius is in page units, so it is scaled and doubled into a pixel diameter: r = 8 at
      // scale 1.5 gives 24.
      add_round_piece(out, left, top, right + 1, bottom + 1, saturate(rc.r * scale * 2));
    } else {
      add_piece(out, left, top, right, bottom);
    }
  }
  return out;
}

std::optional<ScreenBox> pieces_box(const std::vector<ScreenBox>& pieces) {
  // No pieces give no box, which leaves it to the caller to choose what an empty region means.
  if (pieces.empty()) return std::nullopt;
  ScreenBox box = pieces.front();
  for (const ScreenBox& p : pieces) {
    box.left = std::min(box.left, p.left);
    box.top = std::min(box.top, p.top);
    box.right = std::max(box.right, p.right);
    box.bottom = std::max(box.bottom, p.bottom);
  }
  return box;
}

namespace {
// The rectangles that are drawn on every screen: all but the backdrops.
std::vector<Rect> drawn_rects(const std::vector<Rect>& rects) {
  std::vector<Rect> out;
  for (const Rect& r : rects) {
    if (!r.backdrop) out.push_back(r);
  }
  return out;
}
bool any_backdrop(const std::vector<Rect>& rects) {
  return std::any_of(rects.begin(), rects.end(), [](const Rect& r) { return r.backdrop; });
}
}  // namespace

void apply_window_region(WindowPort& window, const std::vector<Rect>& rects) {
  // A window that cannot tell its scale is treated as unscaled.
  const double scale = window.scale_factor().value_or(1.0);
  // The drawing first: the cut that follows draws the new pieces at once.
  if (any_backdrop(rects)) {
    (void)window.set_drawn_region(window_region_pieces(drawn_rects(rects), scale));
  } else {
    (void)window.set_drawn_region(std::nullopt);
  }
  (void)window.set_region(window_region_pieces(rects, scale));
}

void apply_drawn_region(WindowPort& window, const std::vector<Rect>& rects) {
  // With a compositor the restriction on drawing is lifted; without one, drawing is limited to the
  // rectangles that are not backdrops. The region for clicks is left alone, since polling mode
  // steers them through set_ignore_mouse.
  if (window.composited()) {
    (void)window.set_drawn_region(std::nullopt);
    return;
  }
  const double scale = window.scale_factor().value_or(1.0);
  (void)window.set_drawn_region(window_region_pieces(drawn_rects(rects), scale));
}

void set_interactive_rects(Overlay& overlay, WindowPort& window, std::vector<Rect> rects) {
  // Passed as a copy, because the list is needed again below. In polling mode this call is also
  // what hands the rectangles to the follower.
  overlay.set_rects(rects);  // counts the change
  if (overlay.polling_mode.load()) {
    apply_drawn_region(window, rects);
  } else {
    apply_window_region(window, rects);
  }
}

namespace {
std::string describe_box(const ScreenBox& b) {
  return std::to_string(b.left) + "," + std::to_string(b.top) + " " +
         std::to_string(static_cast<std::int64_t>(b.right) - b.left) + "x" +
         std::to_string(static_cast<std::int64_t>(b.bottom) - b.top);
}
}  // namespace

vq::Result<std::string, std::string> apply_overlay_placement(Overlay& overlay, WindowPort& window, std::uint64_t index) {
  auto listed = window.monitors();
  if (!listed.ok()) return vq::fail(listed.error());
  const auto& monitors = listed.value();
  if (monitors.empty()) return vq::fail(std::string("no monitors"));
  // An index past the end wraps around, so 5 with three monitors picks number 2. The index stored
  // in the overlay is not changed here.
  const std::uint64_t effective = index % monitors.size();
  const MonitorInfo& m = monitors[effective];
  // Remembered by name before the request is made, so follow_monitor_change can find the monitor
  // again after the list is reordered, even if this placement fails.
  overlay.set_placed_on(m.name);
  // The margin is in unscaled units. A margin of 10 on a 1920x1080 monitor at scale 1.5 is 15
  // pixels, which leaves 1890x1050 for the window.
  const std::int64_t pad = saturate(std::round(overlay.margin() * m.scale));
  const auto x = saturate(static_cast<double>(m.x + pad)), y = saturate(static_cast<double>(m.y + pad));
  const std::int64_t w = static_cast<std::int64_t>(m.width) - 2 * pad, h = static_cast<std::int64_t>(m.height) - 2 * pad;
  auto side = [](std::int64_t v) {
    // A margin of half the monitor or more makes the side zero or negative; it is raised to 1
    // rather than wrapping to a huge unsigned number.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, std::numeric_limits<std::uint32_t>::max()));
  };
  // Position and size in one request: a window moved first and resized after is pushed back
  // onto the screen by the window manager while it still has its old size, and straddles two
  // monitors once it is resized.
  auto placed = window.place(x, y, side(w), side(h));
  // The window may have moved under a still pointer, so the follower is told to look again, also
  // when the request failed.
  overlay.wake_follower();
  if (!placed.ok()) return vq::fail(placed.error());
  const std::string text = "monitor " + std::to_string(effective) + " -> " + std::to_string(x) + "," +
                           std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
  const std::optional<ScreenBox>& landed = placed.value();
  if (!landed) return text;  // not on the screen yet: placed as asked when it is shown
  const ScreenBox asked{x, y, static_cast<std::int32_t>(x + static_cast<std::int64_t>(side(w))),
                        static_cast<std::int32_t>(y + static_cast<std::int64_t>(side(h)))};
  if (*landed == asked) return text;
  // The window manager had the last word: the reply says where the window really is, and a
  // window that is not wholly on the chosen monitor is a failure.
  const std::int64_t mr = static_cast<std::int64_t>(m.x) + m.width, mb = static_cast<std::int64_t>(m.y) + m.height;
  // Landing somewhere else on the chosen monitor still counts as success, but the reply then names
  // the real box. One pixel over an edge makes it a failure.
  if (landed->left >= m.x && landed->top >= m.y && landed->right <= mr && landed->bottom <= mb) {
    return "monitor " + std::to_string(effective) + " -> " + describe_box(*landed);
  }
  return vq::fail("the window manager put the overlay at " + describe_box(*landed) + " instead of " +
                  describe_box(asked) + " on monitor " + std::to_string(effective));
}

vq::Result<std::string, std::string> next_overlay_monitor(Overlay& overlay, WindowPort& window) {
  auto listed = window.monitors();
  if (!listed.ok()) return vq::fail(listed.error());
  // At least 1, which avoids a remainder by zero; with no monitors the placement below then
  // reports the error.
  const std::uint64_t count = std::max<std::uint64_t>(1, listed.value().size());
  // The last monitor is followed by the first: index 2 of 3 goes to 0. The new index is stored
  // before the placement, so it advances even if that fails.
  const std::uint64_t next = (overlay.monitor_index() + 1) % count;
  overlay.set_monitor_index(next);
  return apply_overlay_placement(overlay, window, next);
}

vq::Result<std::string, std::string> follow_monitor_change(Overlay& overlay, WindowPort& window) {
  auto listed = window.monitors();
  if (!listed.ok()) return vq::fail(listed.error());
  const auto& monitors = listed.value();
  if (monitors.empty()) return vq::fail(std::string("no monitors"));
  const std::string name = overlay.placed_on();
  const std::uint64_t was = overlay.monitor_index();
  std::optional<std::uint64_t> at;
  if (!name.empty()) {
    // The old index is tried first, so that among monitors sharing a name the overlay stays on the
    // same one.
    if (was < monitors.size() && monitors[was].name == name) at = was;
    for (std::uint64_t i = 0; i < monitors.size() && !at; ++i) {
      if (monitors[i].name == name) at = i;
    }
  }
  // Reached without a match when the monitor is gone or none was recorded: the primary one is
  // used, and failing that the first.
  for (std::uint64_t i = 0; i < monitors.size() && !at; ++i) {
    if (monitors[i].primary) at = i;
  }
  const std::uint64_t index = at.value_or(0);
  overlay.set_monitor_index(index);
  return apply_overlay_placement(overlay, window, index);
}

void reapply_region_on_event(Overlay& overlay, WindowPort& window, WindowEvent event) {
  if (event == WindowEvent::Other) return;
  // The handle is zero until setup_overlay has placed the window, so earlier window events are
  // ignored.
  if (overlay.native_window.load() == 0) return;  // not set up yet
  if (overlay.polling_mode.load()) {
    apply_drawn_region(window, overlay.rects());
  } else {
    apply_window_region(window, overlay.rects());
  }
}

void ClickThroughPoller::step() {
  if (!overlay_.polling_mode.load()) {
    // Forgetting both makes the first step after a return to polling mode compare afresh and send
    // its request, whatever was applied before.
    applied_.reset();
    last_.reset();
    return;
  }
  const std::int64_t xid = overlay_.native_window.load();
  if (xid == 0) return;
  auto sample = pointer_.sample(static_cast<std::uint64_t>(xid));
  if (!sample.ok()) return;
  const platform::PointerSample p = sample.value();
  const std::uint64_t counter = overlay_.change_counter();
  const auto now = std::make_tuple(p.x, p.y, p.window_x, p.window_y, counter);
  // Skips the work when the pointer, the window's position and the rectangles are all as at the
  // last look.
  if (last_ && *last_ == now) return;
  const auto place = std::make_tuple(p.window_x, p.window_y, counter);
  const auto at = std::chrono::steady_clock::now();
  // While the pointer alone moves, the scale is read at most once a second; a moved window or new
  // rectangles make it be read at once.
  if (scale_for_ != place || at - scale_read_ >= std::chrono::seconds(1)) {
    scale_ = window_.scale_factor().value_or(1.0);
    scale_for_ = place;
    scale_read_ = at;
  }
  const double s = scale_;
  // The pointer relative to the window, in pixels, is compared with rectangles scaled to pixels:
  // at scale 2, x = 10 and w = 100 cover 20 to 220, both ends included.
  const double cx = static_cast<double>(p.x) - p.window_x, cy = static_cast<double>(p.y) - p.window_y;
  bool inside = false;
  for (const Rect& r : overlay_.rects()) {
    if (r.x * s <= cx && cx <= (r.x + r.w) * s && r.y * s <= cy && cy <= (r.y + r.h) * s) {
      inside = true;
      break;
    }
  }
  // A request is sent on the first look and whenever the answer changes, not on every movement.
  if (!applied_ || *applied_ != inside) {
    (void)window_.set_ignore_mouse(!inside);
    applied_ = inside;
  }
  last_ = now;
}

void on_foreground_change(Overlay& overlay, WindowPort& window, platform::StackingWatch& stacking,
                          const platform::Activation& activation) {
  if (activation.own_process) return;
  const std::int64_t xid = overlay.native_window.load();
  if (xid == 0) return;
  // Nothing to restore when the overlay is already in front; this also spares the monitor query
  // below.
  if (stacking.is_above(static_cast<std::uint64_t>(xid))) return;
  if (activation.window != 0 && !activation.desktop && activation.area) {
    // A full-screen application (its window covers the whole of its monitor) stays in front.
    const auto& a = *activation.area;
    auto monitors = window.monitors();
    if (monitors.ok() && !monitors.value().empty()) {
      const MonitorInfo* nearest = nullptr;
      // Starting from -1 makes the first monitor win even with no overlap, so nearest is set after
      // the loop.
      std::int64_t best_overlap = -1, best_distance = std::numeric_limits<std::int64_t>::max();
      for (const MonitorInfo& m : monitors.value()) {
        const std::int64_t mr = static_cast<std::int64_t>(m.x) + m.width, mb = static_cast<std::int64_t>(m.y) + m.height;
        const std::int64_t ow = std::min<std::int64_t>(a[2], mr) - std::max<std::int64_t>(a[0], m.x);
        const std::int64_t oh = std::min<std::int64_t>(a[3], mb) - std::max<std::int64_t>(a[1], m.y);
        const std::int64_t overlap = ow > 0 && oh > 0 ? ow * oh : 0;
        // The gap along each axis, zero where the ranges meet. A window starting at 2000 beside a
        // monitor ending at 1920 is 80 away. The squared distance decides between monitors with
        // equal overlap.
        const std::int64_t dx = std::max<std::int64_t>({0, m.x - a[2], a[0] - mr});
        const std::int64_t dy = std::max<std::int64_t>({0, m.y - a[3], a[1] - mb});
        const std::int64_t distance = dx * dx + dy * dy;
        if (overlap > best_overlap || (overlap == best_overlap && distance < best_distance)) {
          nearest = &m;
          best_overlap = overlap;
          best_distance = distance;
        }
      }
      const std::int64_t mr = static_cast<std::int64_t>(nearest->x) + nearest->width;
      const std::int64_t mb = static_cast<std::int64_t>(nearest->y) + nearest->height;
      // All four edges must reach the monitor's own, so a window that leaves room for a panel does
      // not count as full screen, and the overlay is raised above it.
      if (a[0] <= nearest->x && a[1] <= nearest->y && a[2] >= mr && a[3] >= mb) return;
    }
  }
  overlay.topmost_reasserts.fetch_add(1);
  stacking.keep_above(static_cast<std::uint64_t>(xid));
}

// The order matters: the window is placed, protected and given its mouse handling before it is
// shown, and the threads start last, when the mode and handle they read are set. A wrong label or
// a failed placement returns an error before the window is shown.
vq::Result<void, std::string> setup_overlay(Overlay& overlay, std::shared_ptr<WindowPort> window_ptr,
                                            const OverlayOptions& options, OverlayServices services) {
  WindowPort& window = *window_ptr;
  overlay.set_label(options.label);
  overlay.set_margin(options.inset);
  overlay.set_monitor_index(options.monitor);
  if (window.label() != options.label) return vq::fail("no window labelled '" + options.label + "'");
  if (auto placed = apply_overlay_placement(overlay, window, options.monitor); !placed.ok()) {
    return vq::fail(placed.error());
  }
  // From here on, window events, pointer steps and activation changes are acted on; each of them
  // returns early while this is zero.
  overlay.native_window = window.native_handle();
  set_overlay_protection(overlay, window, options.protect);
  if (options.region_mode) {
    apply_window_region(window, {});
  } else {
    // The overlay starts by letting all clicks through, and the follower takes them back once the
    // pointer is over a rectangle.
    overlay.polling_mode = true;
    (void)window.set_ignore_mouse(true);
    apply_drawn_region(window, {});
  }
  if (overlay.focused.exchange(false)) (void)window.set_focusable(false);
  (void)window.show();

  // The threads below use the overlay by reference, which holds because it joins them in its
  // destructor, and share ownership of the window.
  OverlayThreads& threads = overlay.threads();
  const std::uint64_t monitor = options.monitor;
  // The window manager may place a window anew when it maps it: place it again once shown.
  threads.start([&overlay, window_ptr, monitor](OverlayThreads& t) {
    // False means the overlay is stopping, and then the window is left where it is.
    if (t.sleep(std::chrono::milliseconds(400))) (void)apply_overlay_placement(overlay, *window_ptr, monitor);
  });
  if (services.open_pointer) {
    threads.start([&overlay, window_ptr, open = services.open_pointer](OverlayThreads& t) {
      std::shared_ptr<platform::PointerProbe> pointer;
      while (!pointer) {
        // The probe opens once polling is needed; in region mode this thread only idles.
        if (!overlay.polling_mode.load()) {
          if (!t.sleep(kIdleLook)) return;
          continue;
        }
        auto opened = open();
        if (!opened.ok()) {
          diag::warn(kTarget, "the pointer cannot be followed; the overlay keeps letting clicks through",
                     {{"error", opened.error()}});
          return;
        }
        pointer = std::move(opened).value();
      }
      // The loop below can sit in wait_for_motion, where the stop flag does not reach it. The
      // probe is shared, so this waker and the follower wake stay valid after the thread has
      // ended.
      t.on_stop([pointer] { pointer->wake(); });
      overlay.set_follower_wake([pointer] { pointer->wake(); });
      ClickThroughPoller poller(overlay, *window_ptr, *pointer);
      // A look at most every 8 ms while the pointer moves. Otherwise the probe is asked only
      // when it hears a movement, when the rectangles or the window's place change, or after
      // kIdleLook (moves it cannot hear: pointer warps): an idle overlay costs next
      // to nothing.
      while (t.sleep(std::chrono::milliseconds(8))) {
        poller.step();
        (void)pointer->wait_for_motion(kIdleLook);
      }
    });
  }
  if (services.open_stacking) {
    threads.start([&overlay, window_ptr, open = services.open_stacking](OverlayThreads& t) {
      auto opened = open();
      if (!opened.ok()) {
        // The overlay still works without this watch; it is just not raised again when another
        // window is activated.
        diag::warn(kTarget, "the overlay cannot watch the active window", {{"error", opened.error()}});
        return;
      }
      std::shared_ptr<platform::StackingWatch> watch = std::move(opened).value();
      // Closing the watch is what ends the blocking next() in the loop below, so that stop() can
      // join this thread.
      t.on_stop([watch] { watch->close(); });
      while (auto activation = watch->next()) on_foreground_change(overlay, *window_ptr, *watch, *activation);
    });
  }
  return {};
}

void start_overlay_diagnostics_writer(Overlay& overlay, std::shared_ptr<WindowPort> window, std::filesystem::path path) {
  overlay.threads().start([&overlay, window, path = std::move(path)](OverlayThreads& t) {
    // Long enough for the second placement, 400 ms after setup, to be included. Nothing is written
    // when the overlay stops earlier.
    if (!t.sleep(std::chrono::milliseconds(3500))) return;
    if (window->label() != overlay.label()) return;
    (void)platform::files::write_file_atomic(path, overlay_diagnostics(overlay, *window).dump(2));
  });
}

OJson overlay_diagnostics(const Overlay& overlay, const WindowPort& window) {
  const WindowTraits traits = window.traits().value_or(WindowTraits{});
  // Built from the traits, not read from the window: topmost and click-through together give 0x28,
  // written as 40. Unknown traits count as the defaults of WindowTraits.
  std::uint32_t ex_style = 0;
  if (traits.topmost) ex_style |= 0x8u;
  if (traits.click_through) ex_style |= 0x20u;
  if (traits.non_activating) ex_style |= 0x8000000u;

  OJson j = OJson::object();
  j["hwnd"] = window.native_handle();
  j["window_rect"] = box_json(window.window_box().value_or(ScreenBox{}));
  j["ex_style"] = ex_style;
  j["topmost"] = traits.topmost;
  j["topmost_reasserts"] = overlay.topmost_reasserts.load();
  j["non_activating"] = traits.non_activating;
  j["click_through_ex_style"] = traits.click_through;
  j["scale"] = window.scale_factor().value_or(1.0);
  j["mode"] = overlay.polling_mode.load() ? "polling" : "region";
  // The real state: a wish the desktop could not carry out is not reported as protection.
  j["protected"] = window.content_protection_applied();
  j["monitor_index"] = overlay.monitor_index();
  OJson rects = OJson::array();
  for (const Rect& r : overlay.rects()) rects.push_back(rect_json(r));
  j["interactive_rects"] = std::move(rects);
  if (auto region = window.region_box()) {
    j["region_box"] = box_json(*region);
  } else {
    // Null tells a window without a region apart from one whose region is empty.
    j["region_box"] = nullptr;
  }
  OJson monitors = OJson::array();
  // A failed monitor query leaves an empty list, so the rest of the report is still produced.
  if (auto list = window.monitors(); list.ok()) {
    for (const MonitorInfo& m : list.value()) {
      OJson mj = OJson::object();
      mj["name"] = m.name;
      mj["position"] = OJson::array({m.x, m.y});
      mj["size"] = OJson::array({m.width, m.height});
      mj["scale"] = m.scale;
      mj["work_area"] = box_json(m.work_area);
      monitors.push_back(std::move(mj));
    }
  }
  j["monitors"] = std::move(monitors);
  // True here with "protected" false means that protection was asked for but is not in force.
  j["protection_requested"] = overlay.protection_wanted.load();
  return j;
}

}  // namespace desktop
