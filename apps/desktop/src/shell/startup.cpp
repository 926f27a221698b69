#include "shell/startup.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/deadline_clock.h"
#include "app/environment.h"
#include "app/overlay.h"
#include "app/paths.h"
#include "ipc/events.h"
#include "hotkeys.h"
#include "meeting.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/hotkeys.h"
#include "platform/pointer.h"
#include "platform/stacking.h"
#include "platform/screenshot.h"
#include "platform/single_instance.h"
#include "purge_cli.h"
#include "shell/carry_over.h"
#include "shell/context.h"
#include "shell/gtk_shell.h"
#include "shell/import_picker.h"
#include "shell/launch_options.h"
#include "servers.h"
#include "store.h"

namespace desktop::shell {

namespace {

constexpr const char* kTarget = "desktop::main";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// What the running instance says of itself to the starts that find it (the guard's note): its
// process id, and "tray" once its tray icon is up.
std::string instance_note(bool tray) {
  return "pid=" + std::to_string(::getpid()) + "\n" + (tray ? "tray\n" : "");
}

// A second start that could not reach the running Velquin: what the user can do about it, as the
// running one described itself (a tray icon is offered only when it has one).
std::string not_shown_text(const std::string& note) {
  std::string pid;
  bool tray = false;
  std::size_t at = 0;
  while (at < note.size()) {
    const std::size_t end = std::min(note.find('\n', at), note.size());
    const std::string_view line = std::string_view(note).substr(at, end - at);
    if (line == "tray") tray = true;
    if (line.starts_with("pid=") && line.size() > 4 && line.size() <= 14 &&
        line.find_first_not_of("0123456789", 4) == std::string_view::npos) {
      pid = line.substr(4);
    }
    at = end + 1;
  }
  const std::string running = pid.empty() ? "Velquin is already running" : "Velquin is already running (process " + pid + ")";
  return running + ", but its window could not be shown: the running Velquin did not answer. " +
         (tray ? "Open it from its tray icon, or end it and start Velquin again."
               : "End it and start Velquin again.");
}

// Where the single-instance guard lives: the user's own folder for it, the same for every start;
// when that cannot be used, the session's runtime folder if it is the user's alone. `told` is
// what the user reads when Velquin cannot make sure it runs only once.
struct GuardFolder {
  std::filesystem::path folder;  // empty: no guard
  std::optional<std::string> told;
};

GuardFolder guard_folder() {
  auto stable = platform::folders::instance_dir(kIdentifier);
  if (stable.ok()) return {stable.value(), std::nullopt};
  const auto& problem = stable.error();
  std::fprintf(stderr, "no folder for the single-instance lock: %s\n", problem.text.c_str());
  GuardFolder g;
  if (auto run = platform::folders::runtime_dir(); run.ok() && platform::folders::is_private_folder(run.value())) {
    g.folder = run.value();
  }
  // A folder someone else could hold the lock in is never used, and the user hears of it: it
  // is no accident. One that merely cannot be made is told only when nothing else serves.
  if (problem.not_users_alone) {
    g.told = "Another account on this computer owns or can change the folder " + problem.folder.string() +
             ", where Velquin makes sure that it runs only once. Velquin does not use it; until it is removed (ask "
             "the computer's administrator), starting Velquin again may open a second Velquin.";
  } else if (g.folder.empty()) {
    g.told = "Velquin cannot make sure that it runs only once: " + problem.text +
             ". Starting Velquin again may open a second Velquin.";
  }
  return g;
}

// A message for the user in a window of its own; in the trace too, for the tests. `wait`: shown
// before anything else and closed by the user before the start goes on; else shown beside the
// overlay.
void tell_user(const std::string& text, bool wait) {
  trace_line(nlohmann::json({{"trace", "message"}, {"text", text}}).dump());
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, wait ? GTK_DIALOG_MODAL : GtkDialogFlags(0), GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velquin");
  if (wait) {
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return;
  }
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

struct ContextJob {
  std::optional<AppContext> context;
  bool failed = false;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_generated_context();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Builds the application context on its own thread with an 8 MiB stack and waits for it.
// Returns the exit code on failure.
std::optional<int> build_context(std::optional<AppContext>& out) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    return 101;
  }
  out = std::move(job.context);
  return std::nullopt;
}

WebviewFolderChoice webview_folder() {
  if (auto v = env_value("WEBVIEW2_USER_DATA_FOLDER"); v && !v->empty()) return {*v, std::nullopt};
  auto base = platform::folders::local_app_data();
  // No home at all: the page's data is kept for this run only.
  return choose_webview_folder(base.ok() ? base.value() : std::filesystem::path());
}

// bring_overlay_to_front: show, restore and focus the overlay, then tell the page. Main thread.
// The focus request carries the time of the user's action that asked for it, so that the window
// manager lets it through: a second start's launch time (from its startup notification id, whose
// feedback this ends), or the tray's activation (now). A second start without one is left to the
// window manager's judgement.
struct ShowRequest {
  std::uint32_t time = 0;
  std::string startup_id;
};

void bring_overlay_to_front(App& app, const ShowRequest& request) {
  WindowPort& window = app.window();
  if (window.bring_to_front().ok()) {
    focus_overlay_window(*app.hubs().get<Overlay>(), window, request.time);
  }
  if (auto* port = dynamic_cast<GtkWindowPort*>(&window); port && !request.startup_id.empty()) {
    port->finish_startup(request.startup_id);
  }
  auto sent = ipc::emit_hotkey_event(app.port(), "show");
  if (!sent.ok()) diag::warn(kTarget, "show event not sent", {{"error", sent.error()}});
}

ShowRequest tray_show_request(App& app) {
  auto* port = dynamic_cast<GtkWindowPort*>(&app.window());
  return ShowRequest{port ? port->server_time() : 0, {}};
}

// Window events of the overlay for its shapes: a configure event is a move and/or a resize, the
// scale factor has its own notification, and so has the screen's compositing.
void connect_overlay_window_events(App& app) {
  auto* port = dynamic_cast<GtkWindowPort*>(&app.window());
  if (!port || !port->widget()) return;
  App* ap = &app;
  g_signal_connect(port->widget(), "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* a = static_cast<App*>(data);
                     reapply_region_on_event(*a->hubs().get<Overlay>(), a->window(), WindowEvent::Resized);
                     return FALSE;
                   }),
                   ap);
  g_signal_connect(port->widget(), "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* a = static_cast<App*>(data);
                     reapply_region_on_event(*a->hubs().get<Overlay>(), a->window(), WindowEvent::ScaleChanged);
                   }),
                   ap);
  // A compositing manager that starts or stops decides whether transparent pixels show the
  // desktop or are drawn opaque.
  g_signal_connect(gtk_widget_get_screen(port->widget()), "composited-changed",
                   G_CALLBACK(+[](GdkScreen*, gpointer data) {
                     auto* a = static_cast<App*>(data);
                     reapply_region_on_event(*a->hubs().get<Overlay>(), a->window(), WindowEvent::CompositingChanged);
                   }),
                   ap);
  // Monitors that come, go, or change their size or place: the overlay follows the one it stands
  // on, once the event loop is done with the change (which comes as several events).
  g_signal_connect(gtk_widget_get_screen(port->widget()), "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                     static bool pending = false;
                     if (pending) return;
                     pending = true;
                     g_idle_add(
                         +[](gpointer d) -> gboolean {
                           pending = false;
                           auto* a = static_cast<App*>(d);
                           auto placed = follow_monitor_change(*a->hubs().get<Overlay>(), a->window());
                           if (placed.ok()) {
                             diag::info(kTarget, "the monitors changed; the overlay follows", {{"placement", placed.value()}});
                           } else {
                             diag::warn(kTarget, "the monitors changed; the overlay could not follow", {{"error", placed.error()}});
                           }
                           return G_SOURCE_REMOVE;
                         },
                         data);
                   }),
                   ap);
}

// What the setup step takes from start-up: the guard and the isolated flag (and the arguments
// for the launch options).
struct SetupData {
  App* app;
  std::shared_ptr<platform::SingleInstance> guard;
  bool isolated;
  std::vector<std::string> args;
  std::optional<std::string> error;
  std::optional<std::string> guard_told;  // why Velquin cannot make sure it runs only once
};

// The system's own start-up work inside the running shell, once, on the main thread.
vq::Result<void, std::string> setup_app(SetupData& data) {
  App& app = *data.app;
  App* ap = data.app;
  // 1. The show-event thread of the instance that holds the guard.
  if (data.guard->state() == platform::SingleInstance::State::Held) {
    auto guard = data.guard;
    try {
      std::thread([guard, ap] {
        std::string id;
        while (guard->wait_show(&id)) {
          run_on_main([ap, id] { bring_overlay_to_front(*ap, ShowRequest{startup_id_time(id), id}); });
        }
      }).detach();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
      std::exit(101);
    }
  }
  // 2. The tray, unless isolated or switched off.
  if (!data.isolated && !env_present("CVL_NO_TRAY")) {
    auto tray = build_tray([ap] { bring_overlay_to_front(*ap, tray_show_request(*ap)); }, [ap] { ap->request_quit(App::QuitFrom::Outside); });
    if (!tray.ok()) std::fprintf(stderr, "tray icon unavailable: %s\n", tray.error().c_str());
    if (tray.ok()) data.guard->set_note(instance_note(true));
  }
  // 3-4. Launch options; their paths go to the Paths hub.
  const LaunchOptions launch = parse_launch_options(data.args);
  auto paths = app.hubs().get<Paths>();
  paths->set_first(launch.first_path);
  paths->set_second(launch.second_path);
  // 5. The overlay on its window.
  OverlayOptions overlay_options;
  overlay_options.label = "overlay";
  overlay_options.monitor = launch.monitor;
  overlay_options.inset = 12.0;
  overlay_options.region_mode = launch.region_mode;
  overlay_options.protect = launch.protect;
  OverlayServices services{platform::open_x11_pointer_probe, platform::open_x11_stacking_watch};
  auto overlay = app.hubs().get<Overlay>();
  auto placed = setup_overlay(*overlay, app.window_ptr(), overlay_options, std::move(services));
  if (!placed.ok()) return placed;
  connect_overlay_window_events(app);
  // 6. The hotkey thread (only a thread that cannot be created stops the start).
  if (auto hk = start_hotkey_thread(*app.hubs().get<Hotkeys>(), app.port_ptr(), platform::open_x11_hotkeys); !hk.ok())
    return hk;
  // 7-9. Meeting detection and the local servers' automatic start.
  start_meeting_detection_if_enabled(*app.hubs().get<MeetingHub>());  // 7
  start_local_servers_at_setup(app);  // 8.
  // 9. The overlay's diagnostics record, once, when a file for it was given.
  if (launch.first_path) start_overlay_diagnostics_writer(*overlay, app.window_ptr(), *launch.first_path);
  if (data.guard_told) tell_user(*data.guard_told, false);
  return {};
}

// A second start that could not reach the running Velquin says so where the user looks, instead
// of ending without a word.
int say_not_shown(int& argc, char**& argv, const std::string& note) {
  const std::string text = not_shown_text(note);
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!gtk_init_check(&argc, &argv)) return 1;
  tell_user(text, true);
  return 1;
}

struct RunState {
  App* app = nullptr;
};

// What a start without an X display is told: what Velquin needs and what to do, not GTK's words.
std::string no_display_text(const std::optional<std::string>& display) {
  std::string text = "Velquin needs a graphical display (X11), and ";
  if (!display || display->empty()) {
    text += "none is set: DISPLAY is empty. Start Velquin from your desktop session (on Wayland, with XWayland), "
            "or set DISPLAY to the X display to use, for example DISPLAY=:0.";
  } else {
    text += "the display \"" + *display +
            "\" (from DISPLAY) could not be opened. Check that its X server is running and that your account may use "
            "it, or start Velquin from your desktop session.";
  }
  return text;
}

// A termination request (the session manager at logout, a closed terminal, Ctrl+C or Ctrl+\)
// ends the application the way the tray's "Quit Velquin" does.
gboolean on_terminate_signal(gpointer data) {
  auto* state = static_cast<RunState*>(data);
  if (state->app) state->app->request_quit(App::QuitFrom::Outside);
  return G_SOURCE_CONTINUE;
}

// GLib's signal sources do not take SIGQUIT (a terminal's Ctrl+\, whose default ends the process
// at once): its handler writes to a pipe that the event loop reads.
int g_quit_signal_pipe = -1;

void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 'q';
  (void)!::write(g_quit_signal_pipe, &byte, 1);
  errno = saved;
}

void take_quit_signal(RunState* state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_quit_signal_pipe = fds[1];
  g_unix_fd_add(
      fds[0], G_IO_IN,
      +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        char buf[64];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        return on_terminate_signal(data);
      },
      state);
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGQUIT, &action, nullptr);
}

// The connection to the display is gone: xkill or `xdotool windowkill` cut it, or the X server
// ended (a desktop's logout, a crash). No window, no page and no event loop can go on, and the
// quit's way through the page is closed: Velquin keeps the live session itself, as at a quit the
// page misses, then ends. Xlib calls this on whichever thread found the connection broken (the
// event loop's, or the shortcut thread's own connection): the first one keeps, any other waits
// for the process to end.
std::mutex g_display_app_mutex;
App* g_display_app = nullptr;  // under the mutex: the application while it exists
std::atomic<bool> g_display_lost{false};
constexpr const char* kDisplayLostText =
    "Velquin lost its connection to the display (the X server ended or closed it); it saved the live session and quit.";

void on_display_lost() {
  if (g_display_lost.exchange(true)) {
    for (;;) ::pause();
  }
  // Nothing is run on the event loop any more: a wait for it gives up at once.
  set_main_loop_running(false);
  trace_line(R"({"trace":"display-lost"})");
  {
    std::lock_guard lock(g_display_app_mutex);
    if (g_display_app) g_display_app->display_lost();
  }
  std::fprintf(stderr, "%s\n", kDisplayLostText);
  trace_line(R"({"trace":"exit"})");
  std::fflush(nullptr);
  // Nothing else may run: the toolkit's state is that of a connection that is gone.
  std::_Exit(kDisplayLostExitCode);
}

// The application the display's loss keeps the session of (null: none any more).
void set_display_app(App* app) {
  std::lock_guard lock(g_display_app_mutex);
  g_display_app = app;
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> args = collect_command_line_args(argc, argv);

  // 1. The purge command line runs before anything else and ends the process.
  if (auto code = run_purge_command_line(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())))
    return *code;

  // 2. Single instance (isolated instances take no part).
  const bool isolated = is_isolated_instance();
  // A second start passes its launcher's startup notification id on: the running instance's
  // focus request carries the time of the user's action in it.
  const GuardFolder where = isolated ? GuardFolder{} : guard_folder();
  auto guard = std::make_shared<platform::SingleInstance>(platform::SingleInstance::acquire(
      "Velquin", where.folder, env_value("DESKTOP_STARTUP_ID").value_or("")));
  if (guard->state() == platform::SingleInstance::State::Other) return 0;
  if (guard->state() == platform::SingleInstance::State::Unreached) return say_not_shown(argc, argv, guard->holder_note());
  guard->set_note(instance_note(false));

  // 3. The page's saved data from the previous identifier.
  carry_over_at_start_up();

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "%s\n", no_display_text(env_value("DISPLAY")).c_str());
    return 101;
  }
  // In place of GDK's handler, which ends the process at once.
  set_display_lost_handler(on_display_lost);

  // A termination request during start-up is served as soon as the event loop runs: the same
  // orderly way out as the tray's "Quit Velquin".
  RunState state;
  g_unix_signal_add(SIGTERM, on_terminate_signal, &state);
  g_unix_signal_add(SIGINT, on_terminate_signal, &state);
  g_unix_signal_add(SIGHUP, on_terminate_signal, &state);
  take_quit_signal(&state);

  // 5-9. Hubs in order and the command table, then the window shell's ports.
  auto window_port = std::make_shared<GtkWindowPort>("overlay");
  auto app_port = std::make_shared<GtkAppPort>("0.1.0");
  std::unique_ptr<App> app;
  try {
    app = std::make_unique<App>(window_port, app_port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building Velquin: %s\n", e.what());
    return 101;
  }

  app->import_picker = std::make_shared<GtkImportPicker>(window_port);
  // The quit's limits run on a clock of their own: a busy or blocked event loop cannot hold
  // them up. (Declared after the application: it goes first, so no job outlives it.)
  DeadlineClock quit_clock("quit-clock");
  app->run_later = [&quit_clock](std::chrono::milliseconds delay, std::function<void()> fn) {
    quit_clock.run_after(delay, std::move(fn));
  };
  app->screen_capture = platform::x11_screen_capture();

  // 10. The application context on its own 8 MiB thread.
  std::optional<AppContext> context;
  if (auto code = build_context(context)) return *code;

  // 11. Build: the overlay window with the page.
  ShellOptions options;
  const WebviewFolderChoice webview = webview_folder();
  options.data_folder = webview.folder;
  // Told where the page looks for what Velquin tells at its start.
  if (webview.refused) {
    std::fprintf(stderr, "%s\n", webview.refused->c_str());
    if (auto hub = app->hubs().get<StoreHub>()) {
      std::lock_guard lock(hub->mutex);
      hub->notice = hub->notice ? *hub->notice + " " + *webview.refused : *webview.refused;
    }
  }
  options.on_page_lost = [a = app.get()] { return a->page_lost(); };
  options.on_page_loaded = [a = app.get()] { a->page_loaded(); };
  auto shell = std::make_unique<GtkShell>(*context, app->commands(), options);
  app_port->attach(shell.get());
  if (auto built = shell->build(*window_port); !built.ok()) {
    std::fprintf(stderr, "error while building Velquin: %s\n", built.error().c_str());
    return 101;
  }
  app->clear_page_data = [s = shell.get()] { return s->clear_page_data(); };
  // The window manager's close (Alt+F4's WM_DELETE_WINDOW, a taskbar's _NET_CLOSE_WINDOW) is a
  // quit from outside like a termination signal: the page ends the live session and saves it
  // first. The window stays until the quit is over. It is taken before GTK sees it: GTK drops a
  // close that comes while a grab is held (a press on the page at that moment).
  window_port->take_event = [a = app.get(), w = shell->window()](GdkEvent* event) {
    if (event->type != GDK_DELETE || !gtk_widget_get_realized(w) || event->any.window != gtk_widget_get_window(w)) {
      return false;
    }
    trace_line(R"({"trace":"close-request"})");
    a->request_quit(App::QuitFrom::Outside);
    return true;
  };
  g_signal_connect(shell->window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<App*>(data)->request_quit(App::QuitFrom::Outside);
                     return TRUE;
                   }),
                   app.get());
  g_signal_connect(shell->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   nullptr);

  state.app = app.get();
  set_display_app(app.get());
  struct DisplayAppGone {
    ~DisplayAppGone() { set_display_app(nullptr); }
  } display_app_gone;  // before the application goes

  // 12. Setup, once the loop runs; an error stops the process.
  SetupData setup{app.get(), guard, isolated, args, std::nullopt, where.told};
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<SetupData*>(data);
        auto done = setup_app(*job);
        if (!done.ok()) {
          job->error = done.error();
          gtk_main_quit();
        } else {
          trace_line(R"({"trace":"setup"})");
        }
        return G_SOURCE_REMOVE;
      },
      &setup, nullptr);

  std::unique_ptr<CommandFeed> feed;
  if (auto path = env_value("CVL_SHELL_COMMANDS"); path && !path->empty() && trace_enabled()) {
    feed = std::make_unique<CommandFeed>(app->commands(), *path);
  }

  set_main_loop_running(true);
  gtk_main();
  set_main_loop_running(false);
  window_port->take_event = nullptr;
  feed.reset();
  app->hubs().get<Overlay>()->stop_threads();  // they act on the window, which goes next

  if (setup.error) {
    std::fprintf(stderr, "error while setting up Velquin: %s\n", setup.error->c_str());
    return 101;
  }
  // The exit event: the shutdown steps again (they tolerate a second run).
  app->on_exit_event();
  guard->stop();  // the show-event thread ends instead of reaching a finished application
  const int code = app_port->exit_code();
  app_port->attach(nullptr);
  app->clear_page_data = nullptr;
  shell.reset();
  trace_line(R"({"trace":"exit"})");
  return code;
}

}  // namespace desktop::shell
