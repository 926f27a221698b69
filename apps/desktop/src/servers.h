// The local servers' state hub and commands: servers_status, servers_ensure and
// servers_start_runtime over the supervisor in libs/provider-setup, the automatic start at
// setup, and stopping the servers at quit and exit.
#pragma once

#include <memory>
#include <string>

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

// The live pipeline found the speech service at `base_url` dead or hung (`reason`, the end of a
// sentence such as "did not answer a request for 60 s"). When it is Velquin's own speech server
// in use, it is ended and started again now (at once the first time, then after growing pauses,
// and given up after a few failed starts; the status and the live screen tell it); any other
// service is left alone. Returns at once, from any thread.
void servers_speech_service_trouble(Servers& servers, const std::string& base_url, const std::string& reason);

// Registers the three commands, and the shutdown step that stops every server the application
// started and joins the start threads. servers_start_runtime takes an optional "restart" (bool):
// a speech server of Velquin's own at the address is ended and started again.
void register_servers_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
