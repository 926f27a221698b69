// A blocking WebSocket client for the real-time recogniser: one connection per session, plain
// (ws://) or over TLS (wss://). TLS always verifies the peer against the system's trusted
// certificates (plus an extra authority file when one is given) and checks the host name; the
// name is sent for server name indication. Every wait is bounded by a per-operation limit and
// by the session's overall deadline. Boost.Beast lives only in websocket.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace transcription::ws {

struct Address {
  bool tls = false;
  std::string host;    // without brackets for IPv6
  uint16_t port = 0;   // as written, else 443 (wss) or 80 (ws)
  bool port_written = false;
  std::string target;  // path and query, "/" when the address has none
};

// Splits a ws:// or wss:// address. User information ("user:password@") is dropped: it is
// never sent. The error text describes what does not parse.
vq::Result<Address, std::string> parse_address(std::string_view url);

struct ConnectOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // added to the opening request
  std::chrono::milliseconds connect_timeout{10'000};        // resolving aside, for all addresses together
  std::chrono::milliseconds io_timeout{30'000};             // each read or write
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::optional<std::string> extra_ca_file;  // a PEM file of authorities trusted besides the system's
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Set from another thread to abandon the connection: the operation waiting ends at once.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // Tests: these numeric addresses, in this order, in place of the resolver's answer.
  std::vector<std::string> addresses_for_tests;
};

struct OpenError {
  // Refused: every address is a port of another account on this computer (the text says so).
  enum class Kind { Resolve, NoAddress, Connect, Refused, HandshakeStatus, Handshake };
  Kind kind = Kind::Handshake;
  int status = 0;            // HandshakeStatus: the HTTP status of the refusal
  std::string description;  // the library's text
};

struct Message {
  enum class Kind { Text, Binary, Closed };
  Kind kind = Kind::Closed;
  std::string data;
};

class Connection {
 public:
  // Resolves the host, connects to each resolved address in turn until one answers (all within
  // connect_timeout), starts TLS for wss and performs the opening handshake.
  static vq::Result<std::unique_ptr<Connection>, OpenError> open(const Address& address,
                                                                 const ConnectOptions& options);
  virtual ~Connection() = default;

  virtual vq::Result<void, std::string> send_text(std::string_view text) = 0;
  virtual vq::Result<void, std::string> send_binary(const void* data, std::size_t size) = 0;
  // The next text or binary message; Closed once the peer closed (with a close message or by
  // ending the connection). Pings are answered on the way.
  virtual vq::Result<Message, std::string> read() = 0;
  // Sends a close message without a code and drops the connection without waiting for the
  // peer's answer. Failures are ignored.
  virtual void close() = 0;
};

}  // namespace transcription::ws
