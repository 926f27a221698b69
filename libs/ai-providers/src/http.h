// A small blocking HTTP layer over libcurl for the chat clients and the context probes. The
// body reaches the caller chunk by chunk as it arrives; a shared cancel flag aborts the
// transfer within a few tens of milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ai_providers::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Sent in this order (a header with an empty value is sent empty).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the request until the status and headers are in.
  std::chrono::milliseconds head_timeout{120'000};
  // From the end of the headers until the body is complete; zero means none.
  std::chrono::milliseconds body_timeout{300'000};
  // The whole request; zero means none.
  std::chrono::milliseconds total_timeout{0};
  const std::atomic<bool>* cancel = nullptr;
  // Asked while the transfer waits, before the head too; true ends it as Stalled (a server that
  // does not start, or a stream that goes on sending bytes but nothing its reader counts as
  // progress).
  std::function<bool()> stalled;
};

enum class Outcome {
  Complete,   // the whole body was delivered
  Stopped,    // the body callback asked to stop
  Cancelled,  // the cancel flag was set
  Failed,     // transport failure; see error
  Stalled,    // the request's stalled check said so
};

struct Result {
  Outcome outcome = Outcome::Failed;
  long status = 0;         // 0 when no head arrived
  bool head_done = false;  // status and headers arrived
  std::string error;       // the client's text for Failed
  std::string content_type;  // the answer's Content-Type header as sent ("" when none)
};

// Called once when the head is in (status and Content-Type known; "" when none was sent); then
// with every piece of the body. Returning false from on_body stops the transfer (Outcome::Stopped).
using HeadCallback = std::function<void(long status, const std::string& content_type)>;
using BodyCallback = std::function<bool(std::string_view bytes)>;

// Owns a connection pool reused by the requests made through it. One thread at a time.
class Agent {
 public:
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Result perform(const Request& request, const HeadCallback& on_head, const BodyCallback& on_body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::mutex mutex_;
};

// Checks that a text is well-formed UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace ai_providers::http
