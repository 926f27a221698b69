// The shell's main-loop helpers and its test trace, which every part of the shell uses.
#include "shell/gtk_shell.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/events.h"

namespace desktop::shell {

namespace {

constexpr const char* kTarget = "desktop::shell";

std::thread::id& main_thread_id() {
  static std::thread::id id = std::this_thread::get_id();
  return id;
}

gboolean run_queued(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (const std::exception& e) {
    diag::error(kTarget, "main-loop task failed", {{"error", e.what()}});
  }
  return G_SOURCE_REMOVE;
}

std::mutex& trace_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id(); }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)), nullptr);
}

namespace {
std::atomic<bool> g_loop_running{false};
}  // namespace

void set_main_loop_running(bool running) { g_loop_running = running; }

bool run_on_main_sync(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  if (!g_loop_running) return false;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  run_on_main([fn, done] {
    fn();
    done->set_value();
  });
  // The loop may end before it gets to the request (a command still running at exit): give up
  // then instead of waiting for ever.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!g_loop_running) return false;
  }
  return true;
}

bool trace_enabled() {
  static const bool on = std::getenv("CVL_SHELL_TRACE") != nullptr;
  return on;
}

void trace_line(const std::string& json_line) {
  if (!trace_enabled()) return;
  std::lock_guard lock(trace_mutex());
  std::fwrite(json_line.data(), 1, json_line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace desktop::shell
