/*
 * Assembles the shell's context from constants and from the policy and bridge script of the UI
 * assets.
 */
#include "shell/context.h"

#include <string>

#include "shell/carry_over.h"
#include "ui_assets/assets.h"

namespace desktop::shell {

const char* bridge_script() {
  // Static, so the returned pointer stays valid after the call.
  static const std::string script(ui_assets::webkit_bridge_script());
  return script.c_str();
}

AppContext build_generated_context() {
  AppContext c;
  c.product_name = "Velquin";
  c.version = "0.1.0";
  c.identifier = kIdentifier;
  c.window = WindowSettings{};
  c.content_security_policy = ui_assets::content_security_policy();
  c.initialization_script = bridge_script();
  return c;
}

}  // namespace desktop::shell
