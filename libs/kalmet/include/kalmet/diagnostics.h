// The engine's own diagnostics hook: the engine reports unusual internal states through it and
// knows nothing of where they go. The application connects the hook to its event log once per
// process; without a hook reports are dropped.
#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace kalmet::diagnostics {

enum class Level { Warning, Error };

struct Report {
  Level level;
  std::string_view target;   // the reporting module, e.g. "kalmet::residual_echo_detector"
  std::string_view message;
  std::span<const std::pair<std::string_view, float>> fields;
};

// Called on the engine's processing thread; must not block for long.
using Hook = void (*)(const Report&);

// Installs the hook (none: reports are dropped); returns the one installed before.
Hook set_hook(Hook hook);

void report(const Report& report);

}  // namespace kalmet::diagnostics
