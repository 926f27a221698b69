#include "capture.h"

#include "app/app.h"

namespace desktop {

void register_shot_commands(ipc::CommandTable& table, App& app) {
  std::weak_ptr<ShotHub> weak = app.hubs().get<ShotHub>();
  table.add_sync("discard_screenshot", [weak](const ipc::Args&) -> ipc::Reply {
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: ShotHub");
    take_screenshot(*hub);
    return ipc::null_reply();
  });
}

}  // namespace desktop
