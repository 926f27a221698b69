// A fixed ring of pre-allocated elements. Inserting and removing exchange the caller's element
// with a slot's element, so after construction nothing is copied or allocated.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace kalmet {

template <typename T>
class SwapQueue {
 public:
  SwapQueue(std::size_t size, const T& prototype) : slots_(size, prototype) {}

  // False (and the caller keeps its element) when the ring is full.
  bool insert(T& element) {
    if (count_.load(std::memory_order_acquire) == slots_.size()) return false;
    std::swap(element, slots_[write_]);
    write_ = write_ + 1 == slots_.size() ? 0 : write_ + 1;
    count_.fetch_add(1, std::memory_order_release);
    return true;
  }
  // False when the ring is empty.
  bool remove(T& element) {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    std::swap(element, slots_[read_]);
    read_ = read_ + 1 == slots_.size() ? 0 : read_ + 1;
    count_.fetch_sub(1, std::memory_order_release);
    return true;
  }
  void clear() {
    const std::size_t old = count_.exchange(0);
    read_ = (read_ + old) % slots_.size();
  }
  std::size_t size() const { return count_.load(); }
  std::size_t capacity() const { return slots_.size(); }

 private:
  std::vector<T> slots_;
  std::size_t write_ = 0;
  std::size_t read_ = 0;
  std::atomic<std::size_t> count_{0};
};

}  // namespace kalmet
