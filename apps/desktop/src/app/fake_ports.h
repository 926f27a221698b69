// In-memory window and application ports for tests, velquin-dev and the test host.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/overlay.h"
#include "app/ports.h"

namespace desktop {

class FakeWindow : public WindowPort {
 public:
  FakeWindow();

  // What the fake answers; set before the calls.
  struct State {
    std::string label = "overlay";
    bool protection_supported = false;  // like X11: protection cannot be applied
    bool protection_applied = false;
    bool focusable = true;
    bool has_focus = false;
    std::optional<std::string> fail_requests;  // error text every request returns
    std::int64_t handle = 0;
    std::optional<ScreenBox> box;
    std::optional<WindowTraits> traits;
    std::optional<double> scale;
    std::optional<ScreenBox> region;
    std::vector<MonitorInfo> monitors;
    std::optional<std::string> monitors_error;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    // Where a placement lands: this box when set (a window manager that put the window
    // elsewhere), else the asked one while the window is shown; nothing while it is not.
    std::optional<ScreenBox> wm_places_at;
    std::uint32_t focus_time = 0;  // the input time of the last focus request
    bool composited = true;
    std::optional<std::vector<ScreenBox>> drawn_pieces;  // none: the whole window is drawn
    std::optional<std::vector<ScreenBox>> region_pieces;  // none: no region set
    bool ignoring_mouse = false;
    bool shown = false;
    // current_monitor: the monitor holding the window's top-left corner (x, y), or this error.
    std::optional<std::string> current_monitor_error;
    bool capture_hidden = false;
  };
  State state() const;
  void update(const std::function<void(State&)>& change);
  // Every request in order, e.g. "set_focusable false", "focus", "bring_to_front".
  std::vector<std::string> calls() const;

  std::string label() const override;
  bool set_content_protection(bool on) override;
  bool content_protection_applied() const override;
  bool content_protection_available() const override;
  vq::Result<void, std::string> set_focusable(bool focusable) override;
  vq::Result<bool, std::string> has_focus() override;
  vq::Result<void, std::string> focus(std::uint32_t input_time) override;
  vq::Result<void, std::string> bring_to_front() override;
  std::int64_t native_handle() const override;
  std::optional<ScreenBox> window_box() const override;
  std::optional<WindowTraits> traits() const override;
  std::optional<double> scale_factor() const override;
  std::optional<ScreenBox> region_box() const override;
  vq::Result<std::vector<MonitorInfo>, std::string> monitors() const override;
  vq::Result<std::optional<ScreenBox>, std::string> place(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                          std::uint32_t height) override;
  bool composited() const override;
  vq::Result<void, std::string> set_drawn_region(const std::optional<std::vector<ScreenBox>>& pieces) override;
  vq::Result<void, std::string> set_region(const std::vector<ScreenBox>& pieces) override;
  vq::Result<void, std::string> set_ignore_mouse(bool ignore) override;
  vq::Result<void, std::string> show() override;
  vq::Result<std::optional<MonitorInfo>, std::string> current_monitor() const override;
  vq::Result<void, std::string> set_capture_hidden(bool hidden) override;

 private:
  vq::Result<void, std::string> request(std::string call);
  mutable std::mutex mutex_;
  State state_;
  std::vector<std::string> calls_;
};

class FakeAppPort : public AppPort {
 public:
  void exit(int code) override;
  vq::Result<void, std::string> emit(const std::string& event, const std::string& payload_json) override;
  std::string version() const override;

  std::optional<int> exit_code() const;
  std::vector<std::pair<std::string, std::string>> events() const;
  // Called for every emitted event (e.g. the test host's event stream).
  void on_event(std::function<void(const std::string&, const std::string&)> listener);
  void on_exit(std::function<void(int)> listener);

 private:
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::function<void(const std::string&, const std::string&)> listener_;
  std::function<void(int)> exit_listener_;
};

// Answers the import dialog with a set path (none: the user cancelled).
class FakeImportPicker : public ImportPicker {
 public:
  explicit FakeImportPicker(std::optional<std::string> answer = std::nullopt) : answer_(std::move(answer)) {}
  vq::Result<std::optional<std::string>, std::string> pick_import_file() override { return answer_; }

 private:
  std::optional<std::string> answer_;
};

}  // namespace desktop
