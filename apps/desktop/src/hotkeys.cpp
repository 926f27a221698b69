/*
 * Turns key combinations into page events and lets the page switch them on and off across threads.
 * A single background thread opens the queue and does all registering, while a command only posts
 * a request to that queue, polls a completion counter and then reads the list of refused labels.
 * The two sides share the hub, whose mutexes cover the queue pointers and the list, with atomics
 * for the counter and press time. The thread must be started, and its queue published in the hub,
 * before a switch request can succeed.
 */
#include "hotkeys.h"

#include <pthread.h>

#include <chrono>
#include <future>

#include "app/app.h"
#include "ipc/events.h"
#include "platform/events.h"

namespace desktop {

namespace {
constexpr const char* kTarget = "desktop::hotkeys";
using Key = platform::HotkeyKey;

platform::HotkeyCombo combo(bool ctrl, bool shift, bool alt, Key key) { return {ctrl, shift, alt, key}; }
}  // namespace

const std::array<HotkeyRow, 9>& hotkey_table() {
  // Row order fixes the ids: row 0 is registered as id 1, so a press with id 4 emits
  // "clear-transcript". Label and combination are separate entries and must be changed together,
  // since the label is what a failed registration reports.
  static const std::array<HotkeyRow, 9> table{{
      {"answer", "Ctrl+Enter", combo(true, false, false, Key::Enter)},
      {"screenshot", "Ctrl+Shift+Enter", combo(true, true, false, Key::Enter)},
      {"chat", "Ctrl+Shift+Space", combo(true, true, false, Key::Space)},
      {"clear-transcript", "Ctrl+Shift+Backspace", combo(true, true, false, Key::Backspace)},
      {"clear-answers", "Ctrl+Backspace", combo(true, false, false, Key::Backspace)},
      {"prev-answer", "Ctrl+Left", combo(true, false, false, Key::Left)},
      {"next-answer", "Ctrl+Right", combo(true, false, false, Key::Right)},
      {"attach-screenshot", "Ctrl+Alt+Enter", combo(true, false, true, Key::Enter)},
      {"hide", "Ctrl+H", combo(true, false, false, Key::H)},
  }};
  return table;
}

// Closes owned_ rather than reported_, because a queue opened after the starter gave up waiting is
// never reported. The lock is released before the join: the thread takes the same mutex while
// starting and would otherwise deadlock.
Hotkeys::~Hotkeys() {
  std::shared_ptr<platform::HotkeyQueue> queue;
  {
    std::lock_guard lock(thread_mutex_);
    stopping_ = true;
    queue = owned_;
  }
  if (queue) queue->close();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> Hotkeys::failed() const {
  std::lock_guard lock(failed_mutex_);
  return failed_;
}

std::shared_ptr<platform::HotkeyQueue> Hotkeys::queue() const {
  std::lock_guard lock(thread_mutex_);
  return reported_;
}

void hotkey_thread_main(Hotkeys& hub, std::shared_ptr<platform::HotkeyQueue> queue, AppPort& app) {
  const auto& table = hotkey_table();
  bool registered = false;
  while (true) {
    const platform::HotkeyMessage m = queue->next();
    if (m.kind == platform::HotkeyMessage::Kind::Closed) break;
    if (m.kind == platform::HotkeyMessage::Kind::Press) {
      // Guards the table index: id 0 would wrap around in the subtraction below, and id 10 would
      // read past the last row.
      if (m.id < 1 || m.id > table.size()) continue;
      if (m.time != 0) hub.last_press_time_.store(m.time);  // before the page can hear of the press
      (void)ipc::emit_hotkey_event(app, table[m.id - 1].action);
      continue;
    }
    // Old registrations go first, so a second "on" does not collide with the combinations this
    // thread already holds.
    if (registered) {
      for (std::uint32_t id = 1; id <= table.size(); ++id) queue->unregister(id);
    }
    std::vector<std::string> failed;
    if (m.on) {
      for (std::uint32_t id = 1; id <= table.size(); ++id) {
        if (!queue->register_combo(id, table[id - 1].combo)) failed.emplace_back(table[id - 1].label);
      }
    }
    {
      // Replaces the whole list, so "off" leaves it empty whatever the previous "on" reported.
      std::lock_guard lock(hub.failed_mutex_);
      hub.failed_ = std::move(failed);
    }
    hub.done_.fetch_add(1);  // after the list: a caller that sees the count move reads the new list
    registered = m.on;
  }
}

vq::Result<void, std::string> start_hotkey_thread(Hotkeys& hub, std::shared_ptr<AppPort> app, HotkeyOpener open) {
  auto reported = std::make_shared<std::promise<std::shared_ptr<platform::HotkeyQueue>>>();
  auto future = reported->get_future();
  try {
    hub.thread_ = std::thread([&hub, app, open = std::move(open), reported] {
      pthread_setname_np(pthread_self(), "hotkeys");
      auto opened = open ? open() : vq::Result<std::unique_ptr<platform::HotkeyQueue>, std::string>(
                                        vq::fail(std::string("no shortcut service")));
      if (!opened.ok()) {
        diag::warn(kTarget, "global shortcuts are unavailable", {{"error", opened.error()}});
        return;  // the promise breaks: nobody waits for ever
      }
      std::shared_ptr<platform::HotkeyQueue> queue = std::move(opened).value();
      {
        // Checking stopping_ and setting owned_ under one lock leaves no gap: either the
        // destructor finds the queue to close, or the thread sees the stop and never enters its
        // loop.
        std::lock_guard lock(hub.thread_mutex_);
        if (hub.stopping_) return;
        hub.owned_ = queue;
      }
      reported->set_value(queue);
      hotkey_thread_main(hub, queue, *app);
    });
  } catch (const std::exception&) {
    return vq::fail(std::string("hotkey thread"));
  }
  // A queue that opens after these two seconds stays unreported, so the function still returns
  // success but later switch requests fail.
  if (future.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    try {
      auto queue = future.get();
      std::lock_guard lock(hub.thread_mutex_);
      hub.reported_ = std::move(queue);
    } catch (const std::future_error&) {
      // The thread ended without a queue: hotkeys_enable reports the thread as not running.
    }
  }
  return {};
}

vq::Result<std::vector<std::string>, std::string> set_hotkeys_enabled(bool on, Hotkeys& hub) {
  auto queue = hub.queue();
  if (!queue) return vq::fail(std::string("hotkey thread is not running"));
  // Read before posting: if the thread finished the request first, a later reading would already
  // include it and the loop would wait until the timeout.
  const std::uint64_t before = hub.done();
  if (!queue->post(on)) return vq::fail(std::string("the hotkey thread no longer takes requests"));
  const auto start = std::chrono::steady_clock::now();
  while (hub.done() == before) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
      return vq::fail(std::string("timed out registering shortcuts"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return hub.failed();
}

void register_hotkey_commands(ipc::CommandTable& table, App& app) {
  // The command holds only a weak reference, so the table does not keep the hub, and with it the
  // thread, alive.
  std::weak_ptr<Hotkeys> weak = app.hubs().get<Hotkeys>();
  table.add_sync("hotkeys_enable", [weak](const ipc::Args& args) -> ipc::Reply {
    const bool on = args.flag("on");
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: Hotkeys");
    auto labels = set_hotkeys_enabled(on, *hub);
    if (!labels.ok()) return vq::fail(labels.error());
    ipc::OJson out = ipc::OJson::array();
    for (const auto& l : labels.value()) out.push_back(l);
    return out;
  });
}

}  // namespace desktop
