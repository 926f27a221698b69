// The state word of a provider or a local runtime, shared by the connection tests, the runtime
// status and the health of saved providers.
#pragma once

#include <cstdint>
#include <string_view>

namespace provider_setup {

enum class ProviderState : std::uint8_t { Unavailable, Installed, Running, NoModel, Tested, Failed };

// "unavailable", "installed", "running", "no_model", "tested", "failed".
std::string_view to_text(ProviderState s);

}  // namespace provider_setup
