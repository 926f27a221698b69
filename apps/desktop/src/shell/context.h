// The application context: what the window shell runs. Fixed at build time; nothing in it is
// read from a file or the environment.
#pragma once

#include <string>

namespace desktop::shell {

struct WindowSettings {
  std::string label = "overlay";
  std::string url = "velquin://localhost/index.html";
  std::string title = "cvl-overlay";
  int width = 800;
  int height = 600;
  bool resizable = false;
  bool focus_on_show = false;
  bool transparent = true;
  bool visible_at_creation = false;
  bool decorations = false;
  bool always_on_top = true;
  bool content_protected = true;
  bool skip_taskbar = true;
  bool shadow = false;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowSettings window;
  // The Content-Security-Policy header of every HTML page (with the bundle's script hash).
  std::string content_security_policy;
  // Run in every page before its own script: the bridge's global object, then the freezing of
  // Object.prototype. The page can call the program's commands and listen to events; no other
  // built-in shell command is reachable.
  std::string initialization_script;
};

// The scheme and origin under which the embedded page is served.
inline constexpr const char* kPageScheme = "velquin";
inline constexpr const char* kPageOrigin = "velquin://localhost";

AppContext build_generated_context();

// The script injected at document start (exposed for tests).
const char* bridge_script();

}  // namespace desktop::shell
