// The setup wizard's background jobs: the Jobs hub and the commands that start, poll and cancel
// runtime installs and model downloads, and the one that adopts a whisper-server program the
// user already has (whisper.cpp publishes no Linux build).
#pragma once

#include "ipc/command_table.h"
#include "provider_setup/install/plan.h"
#include "provider_setup/jobs.h"

namespace desktop {

class App;

using Jobs = provider_setup::Jobs;

// Reads the "plan" argument of wizard_install: an object (or an array of the values in key
// order) with the key rules and rejection texts of the install plan record.
const ipc::RecordKind<provider_setup::install::Plan>& plan_kind();

void register_wizard_job_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
