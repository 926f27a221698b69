#include "app/app.h"

namespace desktop {

void register_files_links_commands(ipc::CommandTable&, App&) {}

}  // namespace desktop
