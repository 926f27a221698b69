// Runs jobs after a delay on a thread of its own, so that a deadline holds however busy (or
// blocked) the event loop is. Jobs run one at a time in deadline order; the destructor drops the
// jobs still waiting and joins the thread (after a job that is running has finished).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace desktop {

class DeadlineClock {
 public:
  explicit DeadlineClock(std::string thread_name = "deadline-clock");
  ~DeadlineClock();
  DeadlineClock(const DeadlineClock&) = delete;
  DeadlineClock& operator=(const DeadlineClock&) = delete;

  // Throws std::system_error when the clock's thread cannot be started.
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  void loop();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace desktop
