// The global shortcuts: nine combinations owned by one thread named "hotkeys", switched on and
// off by hotkeys_enable; each press reaches the page as the event "hotkey" with its action.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ports.h"
#include "ipc/command_table.h"
#include "platform/hotkeys.h"
#include "platform/result.h"

namespace desktop {

class App;

struct HotkeyRow {
  const char* action;  // the event's payload
  const char* label;   // what hotkeys_enable reports when the combination is taken
  platform::HotkeyCombo combo;
};

// Ids are positions 1 to 9.
const std::array<HotkeyRow, 9>& hotkey_table();

// Opens the shortcut queue on the calling thread (the hotkey thread).
using HotkeyOpener = std::function<vq::Result<std::unique_ptr<platform::HotkeyQueue>, std::string>()>;

// The hotkey thread's state hub. Destroying it stops and joins the thread.
class Hotkeys {
 public:
  Hotkeys() = default;
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Labels the last carried-out request could not register.
  std::vector<std::string> failed() const;
  std::uint64_t done() const { return done_.load(); }
  // The window system's time of the last shortcut press (0: none yet); a focus request the page
  // makes for a shortcut carries it.
  std::uint32_t last_press_time() const { return last_press_time_.load(); }
  // The queue of the running thread, once it reported itself (none before, or never).
  std::shared_ptr<platform::HotkeyQueue> queue() const;

 private:
  friend vq::Result<void, std::string> start_hotkey_thread(Hotkeys&, std::shared_ptr<AppPort>, HotkeyOpener);
  friend void hotkey_thread_main(Hotkeys&, std::shared_ptr<platform::HotkeyQueue>, AppPort&);

  mutable std::mutex failed_mutex_;
  std::vector<std::string> failed_;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint32_t> last_press_time_{0};
  mutable std::mutex thread_mutex_;
  std::shared_ptr<platform::HotkeyQueue> reported_;  // what hotkeys_enable posts to
  std::shared_ptr<platform::HotkeyQueue> owned_;     // closed at shutdown, reported in time or not
  bool stopping_ = false;
  std::thread thread_;
};

// Starts the "hotkeys" thread, which opens the queue and reports it; returns once it has or
// after 2 s (then the hub stays without a thread and hotkeys_enable says so). Fails with
// "hotkey thread" only when no thread can be created. Called once.
vq::Result<void, std::string> start_hotkey_thread(Hotkeys& hub, std::shared_ptr<AppPort> app, HotkeyOpener open);

// The body of hotkeys_enable: the labels that could not be registered (always none for off).
vq::Result<std::vector<std::string>, std::string> set_hotkeys_enabled(bool on, Hotkeys& hub);

// Registers hotkeys_enable.
void register_hotkey_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
