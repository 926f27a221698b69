/*
 * Keeps one process-wide hook and passes each report to it, dropping reports while none is set.
 */
#include "kalmet/diagnostics.h"

#include <atomic>

namespace kalmet::diagnostics {

namespace {
std::atomic<Hook> g_hook{nullptr};
}  // namespace

Hook set_hook(Hook hook) { return g_hook.exchange(hook); }

void report(const Report& r) {
  // Loaded once, so a concurrent set_hook cannot clear the pointer between test and call.
  if (const Hook hook = g_hook.load()) hook(r);
}

}  // namespace kalmet::diagnostics
