// Titles of the visible top-level windows of the desktop. The Linux backend asks the X server
// of $DISPLAY: the window manager's client list with each window's UTF-8 name, or, without a
// window manager, the viewable children of the root window. The fake returns what a test set.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Longest title kept, in UTF-16 code units (the Windows probe's buffer of 512 with its
// terminator); longer titles are cut at a character boundary.
inline constexpr std::size_t kMaxWindowTitleUnits = 511;

class WindowTitles {
 public:
  virtual ~WindowTitles() = default;
  // Non-empty titles, untrimmed, in the server's order; empty when there is no display.
  virtual std::vector<std::string> visible_titles() = 0;
};

// Connects afresh on every call (titles are asked for rarely), so a display that comes or goes
// is followed; never blocks on a missing display.
std::shared_ptr<WindowTitles> x11_window_titles();

// Cuts a UTF-8 title to at most kMaxWindowTitleUnits UTF-16 units without splitting a character.
std::string cut_window_title(std::string title);

class FakeWindowTitles : public WindowTitles {
 public:
  void set(std::vector<std::string> titles);
  std::vector<std::string> visible_titles() override;
  int calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> titles_;
  int calls_ = 0;
};

}  // namespace platform
