// The setup wizard's commands for presets, keys, links, the first-run notice, drafts, tests,
// discovery and saving, and the page's form of a provider draft.
#pragma once

#include "ipc/args.h"
#include "ipc/command_table.h"
#include "provider_setup/wizard.h"

namespace desktop {

class App;

// The `draft` argument: an object, or an array of exactly twelve values in declaration order.
const ipc::RecordKind<provider_setup::wizard::Draft>& draft_kind();

void register_wizard_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
