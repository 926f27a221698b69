// The application core without a window: the state hubs in their start-up order, the command
// table with every command family registered, and the way out (quit and the exit event).
// The window shell, velquin-dev and the test host each build one App over their own ports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/hubs.h"
#include "app/ports.h"
#include "ipc/command_table.h"
#include "platform/opener.h"
#include "platform/screenshot.h"

namespace desktop {

class App {
 public:
  // Registers the hubs (in start-up order), then every command family.
  App(std::shared_ptr<WindowPort> window, std::shared_ptr<AppPort> app_port, ipc::PoolSizes pools = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Hubs& hubs() { return hubs_; }
  ipc::CommandTable& commands() { return *commands_; }
  WindowPort& window() { return *window_; }
  AppPort& port() { return *port_; }
  std::shared_ptr<WindowPort> window_ptr() { return window_; }
  std::shared_ptr<AppPort> port_ptr() { return port_; }

  // Cleanup run by quit() and again by on_exit_event(), in the order added (the session store
  // first, then the local servers). Each step must tolerate running twice.
  void add_shutdown_step(std::string name, std::function<void()> step);
  // quit_application: the shutdown steps, then the window shell's exit with code 0. Unless the
  // page has saved (`keep` false), what the store lacks of the live session is kept first.
  void quit(bool keep = true);
  // Who asks for a graceful end: the page (quit_app) or something outside it (the tray's "Quit
  // Velquin", a termination signal).
  enum class QuitFrom { Page, Outside };
  // A graceful end. The page writes sessions in ordinary life, so a request from outside (a
  // signal, the tray, the window manager's close) first sends the page the "hotkey" action
  // "quit", whatever the session's state: it ends a live session itself (its last lines after
  // live_stop, the real end), finishes an end under way, saves what it holds with store_apply and
  // then calls quit_app, which lands here again and quits. When the page does not do so within
  // `page_end_limit`, cannot be told, or its web process is gone, quit() runs anyway and keeps
  // the live session itself. Requests from outside meanwhile (a session manager's SIGHUP after
  // its SIGTERM) do not cut the page's end short. quit_app quits at once unless a live session
  // still runs: the page has saved before it.
  void request_quit(QuitFrom from);
  // Whether a graceful end is waiting for the page.
  bool quit_pending();
  // The page's web process ended. During a quit the quit goes on at once (nobody is left to save);
  // otherwise Velquin keeps what the store lacks of the live session and the page loads again
  // (true: reload it). Main thread.
  bool page_lost();
  // The page has loaded (again).
  void page_loaded();
  // The window system is gone (the display connection was cut, or its server ended): no window
  // and no page are left to end the live session. Keeps it as a quit past its limit does (ended
  // at this moment, or when a quit was asked for; each answer in flight marked) and runs the
  // shutdown steps; a quit already under way finishes its own keeping first. Any thread; the
  // caller then ends the process.
  void display_lost();

  // Writes what the store lacks of the page's live session: with `ending`, its end at `at_ms` and
  // each answer still coming stopped and marked; else those answers as they stand. The keep
  // family sets it.
  std::function<void(bool ending, std::int64_t at_ms)> keep_page_session;
  // The application's exit event: the shutdown steps again.
  void on_exit_event();

  // Whether a live session runs (read by the update check). Until the live session's hub
  // exists no session can run; its family replaces this when it registers.
  std::function<bool()> live_session_running = [] { return false; };
  // Whether an address is the link of one of the local runtimes' licence entries (allowed by
  // open_external). The provider-setup family sets it; until then the list is empty.
  std::function<bool(const std::string&)> is_license_link = [](const std::string&) { return false; };
  // Opens links and folders (the desktop's default handler; tools and tests set a fake).
  std::shared_ptr<platform::Opener> opener = platform::system_opener();
  // The import file dialog; the window shell sets the real one (none: the command fails).
  std::shared_ptr<ImportPicker> import_picker;
  // Stops the local servers the application started that run any of these files or folders
  // (before they are deleted); the store family points it at the Servers hub.
  std::function<void(const std::vector<std::filesystem::path>&)> stop_local_servers =
      [](const std::vector<std::filesystem::path>&) {};
  // Clears the page's saved data through the running web view (its storage and caches, which it
  // holds open) and names the folder it lives in; the window shell sets it. Unset, no web view of
  // this process holds that folder, and its files are deleted.
  std::function<std::string()> clear_page_data;
  // Runs `fn` after `delay`, on a clock that a busy event loop cannot hold up (`fn` may run on
  // another thread); the window shell sets it. Without it a graceful end cannot wait for the page
  // and quits at once.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> run_later;
  // How long a graceful end waits for the page; when the limit finds the session that ran at the
  // request stopped (the page is taking its last lines and saving them: the stop itself can hold
  // the event loop while the recogniser answers), the page gets `page_save_grace` more, once.
  std::chrono::milliseconds page_end_limit{5000};
  std::chrono::milliseconds page_save_grace{2000};
  // Pictures of the screen for capture_screenshot; the window shell sets the X11 one (none:
  // every capture fails).
  std::shared_ptr<platform::ScreenCapture> screen_capture;

 private:
  void register_hubs();
  void register_commands();
  void page_end_limit_passed(bool grace_given);
  // keep_page_session for an end at `at_ms`; a failure is only reported.
  void keep_at_end(std::int64_t at_ms);
  // Keeps the live session (`keep`) and runs the exit steps, once, whoever comes first.
  void leave(bool keep, std::int64_t at_ms);

  std::shared_ptr<WindowPort> window_;
  std::shared_ptr<AppPort> port_;
  Hubs hubs_;
  std::unique_ptr<ipc::CommandTable> commands_;
  std::mutex shutdown_mutex_;
  // Held while the exit steps run: a second run (the exit event after a quit from the quit
  // clock's thread) waits for the first.
  std::mutex exit_steps_mutex_;
  std::vector<std::pair<std::string, std::function<void()>>> shutdown_steps_;
  enum class Quit { None, WaitingForPage, Done };
  std::mutex quit_mutex_;
  Quit quit_state_ = Quit::None;
  // Whether the quit keeps the live session itself (the page did not save it).
  bool quit_keeps_ = true;
  // Held while a quit (or the display's loss) keeps the session and runs the exit steps, which
  // happens once (`left_`).
  std::mutex leaving_mutex_;
  bool left_ = false;
  // A live session ran when the page was asked to end and save.
  bool session_at_request_ = false;
  // When the quit was asked for (Unix ms): the end Velquin writes itself when the page cannot.
  std::int64_t quit_asked_at_ = 0;
  // The page's web process ended and has not loaded again.
  std::atomic<bool> page_gone_{false};
};

// Command families; each registers its commands in the table.
void register_app_commands(ipc::CommandTable& table, App& app);          // app_commands.cpp
void register_files_links_commands(ipc::CommandTable& table, App& app);  // files_links.cpp
void register_update_commands(ipc::CommandTable& table, App& app);       // updates.cpp

}  // namespace desktop
