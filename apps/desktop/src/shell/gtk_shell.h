// The window shell on Linux: GTK 3 with WebKitGTK 4.1. One overlay window whose web view shows
// the embedded page from the "velquin" scheme, the page bridge (script message handler with
// reply, events by evaluated script), and the ports the commands use to act on the window and
// the application. Each part has a file of its own: window_port.cpp, app_port.cpp, page.cpp,
// command_feed.cpp and tray.cpp; gtk_shell.cpp holds the main-loop helpers and the trace.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ports.h"
#include "shell/context.h"

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;
typedef struct _cairo_region cairo_region_t;
typedef struct _WebKitWebView WebKitWebView;

namespace desktop::ipc {
class CommandTable;
}

namespace desktop::shell {

// Runs `fn` on the GTK main loop: at once when called there, else queued (returns at once).
void run_on_main(std::function<void()> fn);
// Runs `fn` on the GTK main loop and waits for it (runs directly when already there). Returns
// false, without running it, when the loop is not running or ends before getting to it.
bool run_on_main_sync(const std::function<void()>& fn);
// Start-up marks the loop running just before it starts and stopped when it has ended.
void set_main_loop_running(bool running);
bool on_main_thread();

// Runs `lost` when the connection to the X display breaks, on the thread that finds it broken,
// in place of GDK's handler (which ends the process at once). `lost` must not return.
void set_display_lost_handler(void (*lost)());

// Test-only switch: CVL_SHELL_TRACE makes the shell print one JSON line on standard output
// for the page load, every answered command and every delivered event.
bool trace_enabled();
void trace_line(const std::string& json_line);

class GtkShell;

class GtkWindowPort : public WindowPort {
 public:
  explicit GtkWindowPort(std::string label) : label_(std::move(label)) {}
  void attach(GtkWidget* window);  // main thread
  GtkWidget* widget() const { return window_; }
  // Sees every event of the process before GTK does (main thread); true keeps it from GTK. The
  // process has one event handler, installed by attach: others hook in here, never replace it.
  std::function<bool(GdkEvent*)> take_event;

  std::string label() const override { return label_; }
  bool set_content_protection(bool on) override;
  bool content_protection_applied() const override { return false; }
  bool content_protection_available() const override { return false; }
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

  bool protection_requested() const { return protection_requested_; }
  // Main thread. The X server's time now, for an action of the user's this process hears of
  // without a time of its own (the tray's "Show Velquin"); 0 when there is no window yet.
  std::uint32_t server_time();
  // Main thread. Ends a launcher's startup feedback (the busy pointer) for a second start whose
  // startup notification id the window took over.
  void finish_startup(const std::string& startup_id);

 private:
  vq::Result<void, std::string> with_window(const std::function<void(GtkWidget*)>& fn) const;
  static cairo_region_t* logical_region(GtkWidget* w, const std::vector<ScreenBox>& pieces);
  void apply_drawn_shape(GtkWidget* w);  // main thread
  // Main thread: what waits for the page's paint is looked at again (after a draw, or its timer).
  void recheck_held_shape();
  // Main thread: the share (0..1) of `area` (the window's own pixels) that the web view has
  // painted so far, whatever its colour; the rest is transparent.
  static double painted_share(GtkWidget* w, const cairo_region_t* area);
  // Main thread, before a draw: follows a change of the screen's compositing not told yet.
  void check_compositing(GtkWidget* w);
  void on_mapped(GtkWidget* w);          // main thread
  // Main thread: a focus request and the window manager's answer to it.
  void note_input(GdkEvent* event);
  void await_focus_answer(GtkWidget* w);
  void settle_focus_request();
  void end_focus_request();
  // Main thread: follows the window manager's selection; a new one resets the focusability.
  void watch_window_manager();
  void on_window_manager_changed();

  std::string label_;
  GtkWidget* window_ = nullptr;
  std::atomic<bool> protection_requested_{false};
  std::atomic<bool> ignoring_mouse_{false};
  // Main thread only: the X server time of the user's last input to the process, and of the
  // overlay's first appearance (0: none yet); a focus request waiting for the window manager's
  // answer, with the timer for a window manager that does not answer.
  std::uint32_t last_input_ = 0;
  std::uint32_t first_shown_ = 0;
  bool focus_pending_ = false;
  bool answer_filter_ = false;
  unsigned int focus_timer_ = 0;
  mutable std::mutex region_mutex_;
  std::optional<ScreenBox> region_;
  // The shapes' inputs, main thread only: region mode's pieces (none in polling mode) and the
  // drawn pieces (none: drawn as the region cuts it, the whole window where there is none).
  std::optional<std::vector<ScreenBox>> region_pieces_;
  std::optional<std::vector<ScreenBox>> drawn_pieces_;
  // Whether the screen was composited when the drawn shape was last set (none: not set yet).
  std::optional<bool> shape_composited_;
  // Without a compositor, main thread only: what the drawn shape shows now (none: the whole
  // window), whether part of what it is to show waits for the page to draw it, and the idle
  // call that looks again after the window's next draw.
  struct RegionDeleter {
    void operator()(cairo_region_t* region) const;
  };
  std::unique_ptr<cairo_region_t, RegionDeleter> shown_;
  bool held_ = false;
  std::optional<std::chrono::steady_clock::time_point> held_since_;
  unsigned int recheck_ = 0;
  unsigned int recheck_timer_ = 0;
  // What the page has not painted after this long is shown all the same.
  static constexpr std::chrono::seconds kHeldAtMost{10};
  // A screenshot's hiding, main thread only: where the window stood (none: not hidden), whether
  // the focus goes back to it, whether the loss of the focus is kept from GTK and the page, and
  // whether it is made not focusable once focused again.
  std::optional<std::pair<int, int>> hidden_at_;
  bool focus_back_ = false;
  bool swallow_focus_out_ = false;
  bool unfocusable_after_focus_ = false;
  // The window manager's selection (WM_S<screen>) and the XFixes events that tell of its owner.
  int xfixes_event_base_ = -1;
  unsigned long wm_selection_ = 0;
};

class GtkAppPort : public AppPort {
 public:
  explicit GtkAppPort(std::string version) : version_(std::move(version)) {}
  // The shell that receives events; null before it is built and after it is gone.
  void attach(GtkShell* shell) { shell_ = shell; }
  void exit(int code) override;
  vq::Result<void, std::string> emit(const std::string& event, const std::string& payload_json) override;
  vq::Result<void, std::string> emit_until_heard(const std::string& event, const std::string& payload_json) override;
  std::string version() const override { return version_; }
  int exit_code() const { return exit_code_; }

 private:
  // Main thread: sends the event, and again a moment later while no page hears it (until then).
  void send_until_heard(const std::string& event, const std::string& payload,
                        std::chrono::steady_clock::time_point until);

  std::string version_;
  std::atomic<GtkShell*> shell_{nullptr};
  std::atomic<int> exit_code_{0};
};

struct ShellOptions {
  // Web storage and the web view's other data; created when missing.
  std::filesystem::path data_folder;
  // The page's web process ended: whether to load the page again (none: always).
  std::function<bool()> on_page_lost;
  // The page has loaded.
  std::function<void()> on_page_loaded;
};

// The overlay window, its web view and the bridge. Main thread only.
class GtkShell {
 public:
  GtkShell(const AppContext& context, ipc::CommandTable& commands, ShellOptions options);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the hidden overlay window and loads the page. Returns the error text on failure.
  vq::Result<void, std::string> build(GtkWindowPort& port);
  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const ShellOptions& options() const { return options_; }
  // The window is gone (its "destroy"): nothing refers to it any more.
  void forget_window() {
    window_ = nullptr;
    view_ = nullptr;
  }

  // Pushes an event to the page; payload_json must be a JSON text. Main thread. `done` learns how
  // many of the page's handlers ran (0 also when no page is there to run any).
  void push_event(const std::string& event, const std::string& payload_json, std::function<void(int)> done = {});
  // Clears everything the web view keeps of the page (storage, caches) and returns the data
  // folder it lives in. Main thread.
  std::string clear_page_data();

  const AppContext& context() const { return context_; }
  ipc::CommandTable& commands() { return commands_; }

 private:
  AppContext context_;
  ipc::CommandTable& commands_;
  ShellOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Test-only, beside CVL_SHELL_TRACE: CVL_SHELL_COMMANDS names a FIFO (or file) from which the
// shell reads one request per line, {"cmd": NAME, "args": {...}}, and runs it on the main loop
// as if the page had sent it; each answer is traced like the page's. Lets tests drive commands
// the page only sends on user actions.
class CommandFeed {
 public:
  CommandFeed(ipc::CommandTable& commands, std::string path);
  ~CommandFeed();  // stops and joins the reader
  CommandFeed(const CommandFeed&) = delete;
  CommandFeed& operator=(const CommandFeed&) = delete;

 private:
  void read_loop();
  ipc::CommandTable& commands_;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The tray icon with "Show Velquin" and "Quit Velquin". Returns the error text when no tray can
// be shown (for instance when no status-notifier host runs).
vq::Result<void, std::string> build_tray(std::function<void()> on_show, std::function<void()> on_quit);

}  // namespace desktop::shell
