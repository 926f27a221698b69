#include "app/app.h"

namespace desktop {

void register_update_commands(ipc::CommandTable&, App&) {}

}  // namespace desktop
