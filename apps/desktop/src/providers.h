// The Providers view's commands, and the page's form of a provider profile.
#pragma once

#include "ipc/args.h"
#include "ipc/command_table.h"
#include "settings/settings.h"

namespace desktop {

class App;

// Reads a Protocol name; anything else is the JSON reader's invalid-type or unknown-variant text.
settings::Protocol protocol_field(const ipc::Json& value);

// The `profile` argument: an object, or an array of 4 to 10 values in declaration order.
const ipc::RecordKind<settings::ProviderProfile>& provider_profile_kind();

void register_providers_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
