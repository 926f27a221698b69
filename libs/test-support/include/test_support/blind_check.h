// A table of listeners that sees no listener at all but reads the connections' far ends from the
// system: the check made before connecting then always finds the port free, as when another
// account takes it in the moment between that check and the connection. Only the check on the
// connection itself stands.
#pragma once

#include <memory>

#include "platform/listeners.h"

namespace test_support {

class BlindBeforeConnecting : public platform::net::ListenerTable {
 public:
  std::vector<platform::net::Listener> listening_on(std::uint16_t) override { return {}; }
  std::uint32_t own_uid() override { return system_->own_uid(); }
  platform::net::FarEnd far_end(const platform::net::Connection& c) override { return system_->far_end(c); }

 private:
  std::shared_ptr<platform::net::ListenerTable> system_ = platform::net::system_listener_table();
};

// Puts the blind table in place for the scope.
struct BlindCheckScope {
  BlindCheckScope() { platform::net::set_listener_table_for_tests(std::make_shared<BlindBeforeConnecting>()); }
  ~BlindCheckScope() { platform::net::set_listener_table_for_tests(nullptr); }
  BlindCheckScope(const BlindCheckScope&) = delete;
  BlindCheckScope& operator=(const BlindCheckScope&) = delete;
};

}  // namespace test_support
