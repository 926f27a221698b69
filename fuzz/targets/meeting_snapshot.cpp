// The meeting snapshot file (CVL_MEETING_SNAPSHOT): parsed lists or a short error, never a crash;
// every process and title it yields goes through the application and web-service rules.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "meeting_detect/apps.h"
#include "meeting_detect/source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = meeting_detect::parse_snapshot(text);
  if (!r.ok()) {
    if (r.error().empty() || r.error().size() > 1024) std::abort();
    return 0;
  }
  for (const auto& p : r.value().processes) (void)meeting_detect::app_for_process(p);
  (void)meeting_detect::meeting_candidates(r.value().processes);
  (void)meeting_detect::classify_browser_titles(r.value().titles);
  // The raw input as one path and one title too (arbitrary bytes, not only JSON strings).
  (void)meeting_detect::app_for_exe(text);
  const std::string one[] = {text};
  (void)meeting_detect::classify_browser_titles(one);
  return 0;
}
