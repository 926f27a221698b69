// The registry of state hubs: one shared object per type, registered once at start-up in a
// fixed order and found again by its type for the life of the process.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace desktop {

class Hubs {
 public:
  // Registers the hub of type H. A second hub of the same type is a programming error.
  template <class H>
  void add(std::shared_ptr<H> hub, std::string name = typeid(H).name()) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = hubs_.emplace(std::type_index(typeid(H)), std::shared_ptr<void>(hub));
    if (!inserted) throw std::logic_error("state hub registered twice: " + name);
    order_.push_back(std::move(name));
  }

  // The hub of type H; throws std::logic_error when none is registered.
  template <class H>
  std::shared_ptr<H> get() const {
    auto hub = find<H>();
    if (!hub) throw std::logic_error(std::string("state hub not registered: ") + typeid(H).name());
    return hub;
  }

  // The hub of type H, or null.
  template <class H>
  std::shared_ptr<H> find() const {
    std::lock_guard lock(mutex_);
    auto it = hubs_.find(std::type_index(typeid(H)));
    if (it == hubs_.end()) return nullptr;
    return std::static_pointer_cast<H>(it->second);
  }

  // Names in registration order.
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> hubs_;
  std::vector<std::string> order_;
};

}  // namespace desktop
