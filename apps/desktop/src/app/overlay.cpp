#include "app/overlay.h"

#include "platform/events.h"

namespace desktop {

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
  return j;
}

std::vector<Rect> Overlay::rects() const {
  std::lock_guard l(mutex_);
  return rects_;
}
void Overlay::set_rects(std::vector<Rect> rects) {
  std::lock_guard l(mutex_);
  rects_ = std::move(rects);
  ++changes_;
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

void focus_overlay_window(Overlay& overlay, WindowPort& window) {
  bool was_focused = overlay.focused.exchange(true);
  if (!was_focused) (void)window.set_focusable(true);
  auto has = window.has_focus();
  if (!has.ok() || !has.value()) (void)window.focus();
}

void release_overlay_window(Overlay& overlay, WindowPort& window) {
  if (overlay.focused.exchange(false)) (void)window.set_focusable(false);
}

bool set_overlay_protection(Overlay& overlay, WindowPort& window, bool on) {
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
}  // namespace

OJson overlay_diagnostics(const Overlay& overlay, const WindowPort& window) {
  const WindowTraits traits = window.traits().value_or(WindowTraits{});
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
    j["region_box"] = nullptr;
  }
  OJson monitors = OJson::array();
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
  j["protection_requested"] = overlay.protection_wanted.load();
  return j;
}

}  // namespace desktop
