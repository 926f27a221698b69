// The local servers' state hub and commands: servers_status, servers_ensure and
// servers_start_runtime over the supervisor in libs/provider-setup, the automatic start at
// setup, and stopping the servers at quit and exit.
#pragma once

#include <memory>

#include "ipc/command_table.h"
#include "provider_setup/servers.h"

namespace desktop {

class App;

using Servers = provider_setup::servers::Servers;

// The hub registered at start-up: both statuses empty, no children.
std::shared_ptr<Servers> make_servers_hub();

// Setup: starts the active profiles' local servers in the background, unless CVL_NO_AUTOSTART
// is present (any value).
void start_local_servers_at_setup(App& app);

// Registers the three commands, and the shutdown step that stops every server the application
// started and joins the start threads.
void register_servers_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
