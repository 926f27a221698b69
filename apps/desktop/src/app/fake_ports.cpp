/*
 * Stands in for a real window and application by keeping their state in memory behind a mutex.
 * Most window requests go through one helper that logs the call and returns the configured error,
 * if there is one; the state changes only after a request succeeded. Queries answer from that
 * state, which a test sets beforehand through update(). The application side records the exit code
 * and the emitted events, then passes them on to listeners.
 */
#include "app/fake_ports.h"

namespace desktop {

FakeWindow::FakeWindow() {
  // One unscaled 1920x1080 monitor at the origin, so that a placement has a target without any
  // set-up.
  state_.monitors.push_back(MonitorInfo{"Virtual-1", 0, 0, 1920, 1080, 1.0, ScreenBox{0, 0, 1920, 1080}});
}

FakeWindow::State FakeWindow::state() const {
  std::lock_guard l(mutex_);
  return state_;
}

// The change runs with the mutex held: it must work on the State it is given and not call back
// into this window, which would deadlock.
void FakeWindow::update(const std::function<void(State&)>& change) {
  std::lock_guard l(mutex_);
  change(state_);
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard l(mutex_);
  return calls_;
}

// The caller must already hold mutex_; this does not lock. The call is logged before the failure
// check, so calls() also shows requests that were refused.
vq::Result<void, std::string> FakeWindow::request(std::string call) {
  calls_.push_back(std::move(call));
  if (state_.fail_requests) return vq::fail(*state_.fail_requests);
  return {};
}

std::string FakeWindow::label() const {
  std::lock_guard l(mutex_);
  return state_.label;
}

bool FakeWindow::set_content_protection(bool on) {
  std::lock_guard l(mutex_);
  calls_.push_back(on ? "set_content_protection true" : "set_content_protection false");
  // Needs all three: the wish, the support and no configured failure. With the default State,
  // asking for protection therefore returns false, and a failure shows up as false rather than as
  // an error text.
  state_.protection_applied = on && state_.protection_supported && !state_.fail_requests;
  return state_.protection_applied;
}

bool FakeWindow::content_protection_applied() const {
  std::lock_guard l(mutex_);
  return state_.protection_applied;
}

bool FakeWindow::content_protection_available() const {
  std::lock_guard l(mutex_);
  return state_.protection_supported;
}

vq::Result<void, std::string> FakeWindow::set_focusable(bool focusable) {
  std::lock_guard l(mutex_);
  auto r = request(focusable ? "set_focusable true" : "set_focusable false");
  if (r.ok()) state_.focusable = focusable;
  return r;
}

vq::Result<bool, std::string> FakeWindow::has_focus() {
  std::lock_guard l(mutex_);
  // Logged here instead of through request(), because the answer carries a bool; the configured
  // failure applies all the same.
  calls_.push_back("has_focus");
  if (state_.fail_requests) return vq::fail(*state_.fail_requests);
  return state_.has_focus;
}

vq::Result<void, std::string> FakeWindow::focus(std::uint32_t input_time) {
  std::lock_guard l(mutex_);
  auto r = request("focus");
  if (r.ok()) {
    state_.has_focus = true;
    state_.focus_time = input_time;
  }
  return r;
}

vq::Result<void, std::string> FakeWindow::bring_to_front() {
  std::lock_guard l(mutex_);
  return request("bring_to_front");
}

std::int64_t FakeWindow::native_handle() const {
  std::lock_guard l(mutex_);
  return state_.handle;
}
std::optional<ScreenBox> FakeWindow::window_box() const {
  std::lock_guard l(mutex_);
  return state_.box;
}
std::optional<WindowTraits> FakeWindow::traits() const {
  std::lock_guard l(mutex_);
  return state_.traits;
}
std::optional<double> FakeWindow::scale_factor() const {
  std::lock_guard l(mutex_);
  return state_.scale;
}
std::optional<ScreenBox> FakeWindow::region_box() const {
  std::lock_guard l(mutex_);
  return state_.region;
}

vq::Result<std::vector<MonitorInfo>, std::string> FakeWindow::monitors() const {
  std::lock_guard l(mutex_);
  if (state_.monitors_error) return vq::fail(*state_.monitors_error);
  return state_.monitors;
}

vq::Result<std::optional<ScreenBox>, std::string> FakeWindow::place(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                                     std::uint32_t height) {
  std::lock_guard l(mutex_);
  auto r = request("place " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
  if (!r.ok()) return vq::fail(r.error());
  // The far edges are added in 64 bits, so that a negative origin and an unsigned size mix
  // correctly: x = -100 with width 300 gives right = 200.
  ScreenBox box{x, y, static_cast<std::int32_t>(x + static_cast<std::int64_t>(width)),
                static_cast<std::int32_t>(y + static_cast<std::int64_t>(height))};
  if (state_.wm_places_at) box = *state_.wm_places_at;
  // The state takes the box where the window landed, not the one asked for, so current_monitor()
  // follows a window manager's override.
  state_.x = box.left;
  state_.y = box.top;
  state_.width = static_cast<std::uint32_t>(box.right - box.left);
  state_.height = static_cast<std::uint32_t>(box.bottom - box.top);
  // A hidden window reports no landing box, although x, y and the size were already stored above.
  if (!state_.shown && !state_.wm_places_at) return std::optional<ScreenBox>();
  return std::optional<ScreenBox>(box);
}

bool FakeWindow::composited() const {
  std::lock_guard l(mutex_);
  return state_.composited;
}

vq::Result<void, std::string> FakeWindow::set_drawn_region(const std::optional<std::vector<ScreenBox>>& pieces) {
  std::lock_guard l(mutex_);
  auto r = request(pieces ? "set_drawn_region " + std::to_string(pieces->size()) : std::string("set_drawn_region none"));
  if (r.ok()) {
    // No value lifts the restriction, while an empty list is kept as a list: the first gives no
    // region box, the second an all-zero one.
    state_.drawn_pieces = pieces;
    // The region's box is the cut's where there is one (region mode), else what is drawn.
    if (!state_.region_pieces) state_.region = pieces ? pieces_box(*pieces).value_or(ScreenBox{}) : std::optional<ScreenBox>();
  }
  return r;
}

vq::Result<void, std::string> FakeWindow::set_region(const std::vector<ScreenBox>& pieces) {
  std::lock_guard l(mutex_);
  auto r = request("set_region " + std::to_string(pieces.size()));
  if (r.ok()) {
    state_.region_pieces = pieces;
    state_.region = pieces_box(pieces).value_or(ScreenBox{});  // an empty region is still a region
  }
  return r;
}

vq::Result<void, std::string> FakeWindow::set_ignore_mouse(bool ignore) {
  std::lock_guard l(mutex_);
  auto r = request(ignore ? "set_ignore_mouse true" : "set_ignore_mouse false");
  if (r.ok()) state_.ignoring_mouse = ignore;
  return r;
}

vq::Result<void, std::string> FakeWindow::show() {
  std::lock_guard l(mutex_);
  auto r = request("show");
  if (r.ok()) state_.shown = true;
  return r;
}

vq::Result<std::optional<MonitorInfo>, std::string> FakeWindow::current_monitor() const {
  std::lock_guard l(mutex_);
  if (state_.current_monitor_error) return vq::fail(*state_.current_monitor_error);
  for (const MonitorInfo& m : state_.monitors) {
    const std::int64_t right = static_cast<std::int64_t>(m.x) + m.width, bottom = static_cast<std::int64_t>(m.y) + m.height;
    // The right and bottom edges are exclusive: with two 1920-wide monitors side by side, x = 1920
    // belongs to the second one only. A corner on no monitor gives an empty answer, not an error.
    if (state_.x >= m.x && state_.x < right && state_.y >= m.y && state_.y < bottom) return std::optional<MonitorInfo>(m);
  }
  return std::optional<MonitorInfo>();
}

vq::Result<void, std::string> FakeWindow::set_capture_hidden(bool hidden) {
  std::lock_guard l(mutex_);
  auto r = request(hidden ? "set_capture_hidden true" : "set_capture_hidden false");
  if (r.ok()) state_.capture_hidden = hidden;
  return r;
}

void FakeAppPort::exit(int code) {
  std::function<void(int)> listener;
  {
    std::lock_guard l(mutex_);
    exit_code_ = code;
    // The listener is copied and then called after the lock is released, so it may call
    // exit_code() or replace itself without deadlocking.
    listener = exit_listener_;
  }
  if (listener) listener(code);
}

vq::Result<void, std::string> FakeAppPort::emit(const std::string& event, const std::string& payload_json) {
  std::function<void(const std::string&, const std::string&)> listener;
  {
    std::lock_guard l(mutex_);
    // Recorded before the listener runs, so a listener that reads events() already finds this one.
    events_.emplace_back(event, payload_json);
    listener = listener_;
  }
  if (listener) listener(event, payload_json);
  return {};
}

std::string FakeAppPort::version() const { return "0.1.0"; }

std::optional<int> FakeAppPort::exit_code() const {
  std::lock_guard l(mutex_);
  return exit_code_;
}

std::vector<std::pair<std::string, std::string>> FakeAppPort::events() const {
  std::lock_guard l(mutex_);
  return events_;
}

void FakeAppPort::on_event(std::function<void(const std::string&, const std::string&)> listener) {
  std::lock_guard l(mutex_);
  listener_ = std::move(listener);
}

void FakeAppPort::on_exit(std::function<void(int)> listener) {
  std::lock_guard l(mutex_);
  exit_listener_ = std::move(listener);
}

}  // namespace desktop
