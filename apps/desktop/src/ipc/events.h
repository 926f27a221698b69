// The one page event the native side pushes: "hotkey", whose payload is an action name.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace desktop {
class AppPort;
}

namespace desktop::ipc {

// Event names may hold only letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// Sends "hotkey" with the action as a JSON string to every web view. Callable from any thread.
// `until_heard`: sent again while no page listens yet (AppPort::emit_until_heard).
vq::Result<void, std::string> emit_hotkey_event(AppPort& app, std::string_view action, bool until_heard = false);

// Sends any event after checking its name; payload_json is a JSON text.
vq::Result<void, std::string> emit_event(AppPort& app, std::string_view name, const std::string& payload_json);

}  // namespace desktop::ipc
