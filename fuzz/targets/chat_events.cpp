// The event streams of both chat protocols, delivered in pieces of any size: the first byte
// picks the protocol and how the rest is cut. The whole input is the body: whatever it holds,
// the reader ends with a whole answer or an error.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "client_common.h"

using namespace ai_providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<std::string> key = (mode & 2) ? std::optional<std::string>("sk-FUZZ-KEY") : std::nullopt;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::size_t delivered = 0;
  DeltaCallback on_delta = [&](std::string d) { delivered += d.size(); };
  detail::PayloadInterpreter interpret =
      (mode & 1) ? detail::PayloadInterpreter(&detail::anthropic_event_payload)
                 : detail::PayloadInterpreter(&detail::openai_chat_payload);
  detail::EventReader reader(key, cancel, on_delta, interpret);
  const std::size_t piece = 1 + (mode >> 2);  // 1..64 bytes at a time
  bool going = true;
  while (going && !body.empty()) {
    const std::size_t n = std::min(piece, body.size());
    going = reader.feed(body.substr(0, n));
    body.remove_prefix(n);
  }
  if (going) reader.finish();
  if (reader.reply.text.size() != delivered) std::abort();
  // Never more text than the cap, and a stream over is either whole or an error (a stream cut
  // anywhere before the protocol's end is a cut-off answer, never a success).
  if (reader.reply.text.size() > detail::kMaxAnswerBytes) std::abort();
  if (!reader.failure && !reader.complete) std::abort();
  if (reader.failure) {
    const std::string& text = reader.failure->text();
    if (text.size() > 1024) std::abort();
    if (key && text.find(*key) != std::string::npos) {
      std::fprintf(stderr, "the key reached an error text: %s\n", text.c_str());
      std::abort();
    }
  }
  return 0;
}
