// The application port: leaving the event loop and pushing events to the page.
#include "shell/gtk_shell.h"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "platform/json_limits.h"

namespace desktop::shell {

void GtkAppPort::exit(int code) {
  exit_code_ = code;
  run_on_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

vq::Result<void, std::string> GtkAppPort::emit(const std::string& event, const std::string& payload_json) {
  // Re-encode the payload: only JSON data ever reaches the page's script, whatever the caller passed.
  if (auto deep = platform::json::depth_error(payload_json)) return vq::fail("event payload: " + *deep);
  auto parsed = nlohmann::json::parse(payload_json, nullptr, false);
  if (parsed.is_discarded()) return vq::fail(std::string("event payload is not JSON"));
  std::string payload = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!shell_.load()) return vq::fail(std::string("the window shell is not running"));
  // Looked up again on the main loop: the shell may have gone in between.
  run_on_main([this, event, payload] {
    if (GtkShell* shell = shell_.load()) shell->push_event(event, payload);
  });
  return {};
}

}  // namespace desktop::shell
