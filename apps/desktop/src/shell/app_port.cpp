// The application port: leaving the event loop and pushing events to the page.
#include "shell/gtk_shell.h"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/json_limits.h"

namespace desktop::shell {

void GtkAppPort::exit(int code) {
  exit_code_ = code;
  run_on_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

namespace {

// Re-encodes the payload: only JSON data ever reaches the page's script, whatever the caller passed.
vq::Result<std::string, std::string> page_payload(const std::string& payload_json) {
  if (auto deep = platform::json::depth_error(payload_json)) return vq::fail("event payload: " + *deep);
  auto parsed = nlohmann::json::parse(payload_json, nullptr, false);
  if (parsed.is_discarded()) return vq::fail(std::string("event payload is not JSON"));
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How often an event that must be heard is sent again while no page listens, and for how long.
constexpr guint kUnheardRetryMs = 100;
constexpr std::chrono::seconds kUnheardAtMost{30};

}  // namespace

vq::Result<void, std::string> GtkAppPort::emit(const std::string& event, const std::string& payload_json) {
  auto payload = page_payload(payload_json);
  if (!payload) return vq::fail(payload.error());
  if (!shell_.load()) return vq::fail(std::string("the window shell is not running"));
  // Looked up again on the main loop: the shell may have gone in between.
  run_on_main([this, event, payload = std::move(*payload)] {
    if (GtkShell* shell = shell_.load()) shell->push_event(event, payload);
  });
  return {};
}

vq::Result<void, std::string> GtkAppPort::emit_until_heard(const std::string& event, const std::string& payload_json) {
  auto payload = page_payload(payload_json);
  if (!payload) return vq::fail(payload.error());
  if (!shell_.load()) return vq::fail(std::string("the window shell is not running"));
  const auto until = std::chrono::steady_clock::now() + kUnheardAtMost;
  run_on_main([this, event, payload = std::move(*payload), until] { send_until_heard(event, payload, until); });
  return {};
}

void GtkAppPort::send_until_heard(const std::string& event, const std::string& payload,
                                  std::chrono::steady_clock::time_point until) {
  GtkShell* shell = shell_.load();
  if (!shell) return;
  shell->push_event(event, payload, [this, event, payload, until](int delivered) {
    if (delivered > 0 || std::chrono::steady_clock::now() >= until) return;
    // A page that is loaded but has not started listening yet, or one loading again.
    auto* again = new std::function<void()>([this, event, payload, until] { send_until_heard(event, payload, until); });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kUnheardRetryMs,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        again, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  });
}

}  // namespace desktop::shell
