/*
 * Connects the page's general commands to the application core: start-up flags, quitting, and the
 * overlay's focus, protection, regions, monitor and status. Each handler is synchronous, reads its
 * arguments, passes the work to the App or to an overlay function with the Overlay hub and the
 * window, and answers with null or JSON. Only the start-up flags are worked out here, from the
 * environment on each call.
 */
#include "app/app_commands.h"

#include "app/app.h"
#include "app/environment.h"
#include "app/overlay.h"
#include "app/paths.h"
#include "hotkeys.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "updates.h"

namespace desktop {

using ipc::Args;
using ipc::OJson;

bool is_valid_utf8(std::string_view s) { return platform::utf8::valid(s); }

namespace {
// 64 shifted left by 20 bits is 67,108,864 bytes (64 MiB).
constexpr std::uint64_t kMaxSeedSessionsBytes = 64ull << 20;
}  // namespace

AppFlags app_flags_body() {
  AppFlags flags;
  if (auto path = env_value("CVL_SEED_SESSIONS")) {
    // Opened without blocking and only as a regular file: a FIFO here froze the window.
    auto text = platform::files::read_file(*path, kMaxSeedSessionsBytes, "a seed-sessions file");
    // The text ends up in a JSON string, so it must be UTF-8. A file that fails to read or to
    // validate leaves the field unset, and the page gets null.
    if (text.ok() && is_valid_utf8(text.value())) flags.seed_sessions = std::move(text).value();
  }
  // An isolated instance shows no notice unless the variable is present; any other instance sets
  // the flag regardless.
  flags.first_run_notice = env_present("CVL_SHOW_FIRST_RUN") || !is_isolated_instance();
  return flags;
}

// The handlers keep a reference to the App, which owns the table and destroys it first in its
// destructor.
void register_app_commands(ipc::CommandTable& table, App& app) {
  table.add_sync("app_flags", [&app](const Args&) -> ipc::Reply {
    AppFlags flags = app_flags_body();
    OJson j = OJson::object();
    if (flags.seed_sessions) {
      j["seed_sessions"] = *flags.seed_sessions;
    } else {
      j["seed_sessions"] = nullptr;
    }
    j["first_run_notice"] = flags.first_run_notice;
    j["capture_protection"] = app.window().content_protection_available();
    if (auto source = update_source(); source && !source->site.empty()) {
      j["update_site"] = source->site;
    } else {
      j["update_site"] = nullptr;
    }
    return j;
  });

  table.add_sync("quit_app", [&app](const Args&) -> ipc::Reply {
    // With no live session this quits before returning. With one, the first call may only ask the
    // page to save; a repeated call while that wait lasts quits at once.
    app.request_quit(App::QuitFrom::Page);
    return ipc::null_reply();
  });

  table.add_sync("release_overlay", [&app](const Args&) -> ipc::Reply {
    release_overlay_window(*app.hubs().get<Overlay>(), app.window());
    return ipc::null_reply();
  });

  table.add_sync("focus_overlay", [&app](const Args&) -> ipc::Reply {
    // A shortcut's press (the chat shortcut) is the input the focus is asked for.
    focus_overlay_window(*app.hubs().get<Overlay>(), app.window(), app.hubs().get<Hotkeys>()->last_press_time());
    return ipc::null_reply();
  });

  // Diagnostics hooks: take their arguments and use nothing.
  table.add_sync("report_ui_state", [&app](const Args& args) -> ipc::Reply {
    (void)args.text("json");
    (void)app.hubs().get<Overlay>();
    (void)app.hubs().get<Paths>();
    return ipc::null_reply();
  });

  table.add_sync("trace_focus", [](const Args& args) -> ipc::Reply {
    (void)args.text("kind");
    return ipc::null_reply();
  });

  table.add_sync("set_protection", [&app](const Args& args) -> ipc::Reply {
    const bool on = args.flag("on");
    set_overlay_protection(*app.hubs().get<Overlay>(), app.window(), on);
    return ipc::null_reply();
  });

  table.add_sync("set_regions", [&app](const Args& args) -> ipc::Reply {
    std::vector<Rect> rects = args.records("rects", rect_kind());
    set_interactive_rects(*app.hubs().get<Overlay>(), app.window(), std::move(rects));
    return ipc::null_reply();
  });

  table.add_sync("next_monitor", [&app](const Args&) -> ipc::Reply {
    auto placed = next_overlay_monitor(*app.hubs().get<Overlay>(), app.window());
    // A failed move becomes the command's error.
    if (!placed.ok()) return vq::fail(placed.error());
    return OJson(placed.value());
  });

  table.add_sync("get_status", [&app](const Args&) -> ipc::Reply {
    return overlay_diagnostics(*app.hubs().get<Overlay>(), app.window());
  });
}

}  // namespace desktop
