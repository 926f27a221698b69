// A small blocking HTTP layer over libcurl for the wizard: verification on, no automatic
// redirects unless asked, status codes as answers, and a cancel flag and stall limit that stop
// a transfer at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace provider_setup::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string user_agent = "Velquin";
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds total_timeout{0};  // 0: none
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time` fails (0: off).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  long max_redirects = 0;  // followed by the client itself (0: none)
  const std::atomic<bool>* cancel = nullptr;
};

struct Head {
  long status = 0;
  // Names lower case; values with their blanks trimmed; only the final answer's headers.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;
};

enum class Outcome { Complete, Stopped, Cancelled, Failed, Stalled };

struct Result {
  Outcome outcome = Outcome::Failed;
  Head head;
  bool head_done = false;
  std::string error;  // the client's text for Failed and Stalled
};

// on_head runs once when the final answer's head is in; returning false stops the transfer.
// on_body gets every piece of the body; returning false stops the transfer.
using HeadFn = std::function<bool(const Head&)>;
using BodyFn = std::function<bool(std::string_view)>;

Result perform(const Request& req, const HeadFn& on_head, const BodyFn& on_body);

// GET or POST with the whole body collected, up to `limit` bytes ("body too large" beyond).
struct Collected {
  Result result;
  std::string body;
  bool too_large = false;
};
Collected fetch(const Request& req, std::size_t limit);

}  // namespace provider_setup::http
