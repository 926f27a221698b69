/*
 * Checks event names and encodes hotkey actions as JSON strings before passing them to the
 * AppPort, whose result is returned.
 */
#include "ipc/events.h"

#include "app/ports.h"
#include "ipc/args.h"

namespace desktop::ipc {

bool is_valid_event_name(std::string_view name) {
  // The loop would let an empty name through.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

vq::Result<void, std::string> emit_event(AppPort& app, std::string_view name, const std::string& payload_json) {
  if (!is_valid_event_name(name)) {
    return vq::fail(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return app.emit(std::string(name), payload_json);
}

vq::Result<void, std::string> emit_hotkey_event(AppPort& app, std::string_view action, bool until_heard) {
  // Invalid UTF-8 in the action is replaced, as dump() would otherwise throw.
  const std::string payload = Json(std::string(action)).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The until_heard path skips the name check, which the fixed name "hotkey" would pass.
  return until_heard ? app.emit_until_heard("hotkey", payload) : emit_event(app, "hotkey", payload);
}

}  // namespace desktop::ipc
