// Titles of the visible top-level windows of the desktop, each with the process the desktop says
// owns it. The Linux backend asks the X server of $DISPLAY: the window manager's client list with
// each window's UTF-8 name and _NET_WM_PID, or, without a window manager, the viewable children of
// the root window. The fake returns what a test set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Longest title read, in bytes: a name at the end of a very long title (a page that puts a whole
// text in its title) is still found, and a hostile window cannot make the reader hold more.
inline constexpr std::size_t kMaxWindowTitleBytes = 1 << 20;

struct WindowTitle {
  std::string title;  // UTF-8, untrimmed, never empty
  // The owning process as the window says (_NET_WM_PID); none when it does not say.
  std::optional<std::uint32_t> pid;

  bool operator==(const WindowTitle&) const = default;
};

class WindowTitles {
 public:
  virtual ~WindowTitles() = default;
  // The visible windows with a non-empty title, in the server's order; empty when there is no
  // display.
  virtual std::vector<WindowTitle> visible_windows() = 0;
  // Their titles alone.
  std::vector<std::string> visible_titles();
};

// Connects afresh on every call (titles are asked for rarely), so a display that comes or goes
// is followed; never blocks on a missing display.
std::shared_ptr<WindowTitles> x11_window_titles();

class FakeWindowTitles : public WindowTitles {
 public:
  // Windows that do not say who owns them.
  void set(std::vector<std::string> titles);
  void set_windows(std::vector<WindowTitle> windows);
  std::vector<WindowTitle> visible_windows() override;
  int calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<WindowTitle> windows_;
  int calls_ = 0;
};

}  // namespace platform
