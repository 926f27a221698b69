/*
 * Opens and drives a blocking WebSocket connection on top of Boost.Beast's asynchronous
 * operations. parse_address splits the URL; Connection::open then resolves the host, builds a
 * plain or TLS stream and has connect_and_handshake bring it up before the caller gets it. Session
 * sets an expiry on the TCP stream before an operation and passes the operation to run_op, which
 * turns the I/O context on the calling thread until the operation ends. Owned keeps the session
 * together with the contexts it refers to.
 */
#include "websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <random>

#include "platform/listeners.h"

namespace transcription::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;
using Clock = std::chrono::steady_clock;

vq::Result<Address, std::string> parse_address(std::string_view url) {
  Address a;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    a.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return vq::fail(std::string("unsupported URL scheme (expected ws:// or wss://)"));
  }
  // The fragment goes first, so that a '/' or '?' inside it is not taken for the start of the
  // target.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view target = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // Only the authority is searched, so an '@' in the path or query stays. The last '@' counts,
  // which drops a password that itself contains one as a whole.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host, port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return vq::fail(std::string("invalid IPv6 address: missing ']'"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return vq::fail(std::string("invalid characters after the IPv6 address"));
      port = after.substr(1);
      has_port = true;
    }
    error_code ec;
    net::ip::make_address_v6(std::string(host), ec);
    if (ec) return vq::fail(std::string("invalid IPv6 address"));
  } else {
    // An IPv6 address without brackets is split at its first colon and fails the port check below:
    // "::1" leaves ":1" as the port, which is not all digits.
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (!authority.starts_with("[")) {
    for (unsigned char c : host) {
      // Bytes above 127 pass this check, so a host name in UTF-8 is kept as written.
      if (c <= 32 || c == 127 || std::string_view("%\\<>\"^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
        return vq::fail(std::string("invalid domain character"));
      }
    }
  }
  a.host = std::string(host);
  a.port = a.tls ? 443 : 80;
  // An empty port, as in "host:", keeps the scheme's default and leaves port_written false, so
  // host_field will not show it.
  if (has_port && !port.empty()) {
    // At most five digits reach std::stoul, which therefore cannot throw; 99999 gets through here
    // and is caught by the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return vq::fail(std::string("invalid port number"));
    }
    unsigned long p = std::stoul(std::string(port));
    if (p > 65535) return vq::fail(std::string("invalid port number"));
    a.port = static_cast<uint16_t>(p);
    a.port_written = true;
  }
  // The target is placed in the HTTP request line, where a space or a line break would end it
  // early.
  for (unsigned char c : target) {
    if (c < 32 || c == 127 || c == ' ') return vq::fail(std::string("invalid character in the path"));
  }
  // A request target must start with a slash: "?a=1" becomes "/?a=1".
  a.target = target.empty() ? std::string("/") : target.starts_with("?") ? "/" + std::string(target)
                                                                         : std::string(target);
  return a;
}

namespace {

// Runs one asynchronous operation to completion on `ioc`; the stream's own expiry bounds it.
// A cancel request (from another thread) is seen within 50 ms: the stream's operations are
// cancelled on this thread and the operation ends with "operation aborted". The cancel is made
// again on every turn until the operation ends: a composed operation (the handshake's write, then
// its read) may start its next step after the first cancel found nothing pending.
template <class Start>
error_code run_op(net::io_context& ioc, Start&& start, const std::atomic<bool>* cancelled = nullptr,
                  beast::tcp_stream* stream = nullptr) {
  error_code result;
  bool done = false;
  // The handler accepts and ignores further arguments, such as the byte count of a read or write,
  // so one helper serves all the operations.
  start([&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // A context that ran out of work in an earlier call stays stopped, and would return at once
  // without running anything, until it is restarted.
  ioc.restart();
  if (!cancelled || !stream) {
    while (!done && ioc.run_one() > 0) {
    }
    return result;
  }
  while (!done) {
    // Waits in slices of 50 ms so that the cancel flag is looked at even when nothing happens on
    // the socket.
    const std::size_t ran = ioc.run_one_for(std::chrono::milliseconds(50));
    if (done) break;
    if (cancelled->load()) {
      // A zero count alone may just mean that the slice ran out; together with stopped() it means
      // that no work is left to wait for.
      stream->cancel();
    } else if (ran == 0 && ioc.stopped()) {
      break;
    }
  }
  return result;
}

// Lists the errors that read() reports as a Closed message instead of a failure. A TLS peer that
// drops the connection without its closing alert shows up as stream_truncated.
bool is_end_of_connection(const error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::ssl::error::stream_truncated ||
         ec == net::error::not_connected;
}

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// Implements the connection for one stream type, plain or TLS. tcp() reaches the lowest layer in
// both cases, so expiry, cancelling and closing work the same way for each. Operations go through
// run(), which needs set_ioc to have been called first.
template <class Ws>
class Session final : public Connection {
 public:
  template <class... Args>
  explicit Session(const ConnectOptions& options, Args&&... args)
      : options_(options), ws_(std::forward<Args>(args)...) {}

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }
  Ws& ws() { return ws_; }
  net::io_context& ioc() { return *ioc_; }
  void set_ioc(net::io_context* ioc) { ioc_ = ioc; }

  template <class Start>
  error_code run(Start&& start) {
    return run_op(ioc(), std::forward<Start>(start), options_.cancelled.get(), &tcp());
  }

  void arm(std::chrono::milliseconds limit) {
    // The earlier of the two moments wins: a 30 s limit with 12 s left before the deadline expires
    // after 12 s. The expiry is an absolute time, so it has to be set anew before the next
    // operation.
    Clock::time_point until = Clock::now() + limit;
    tcp().expires_at(std::min(until, options_.deadline));
  }

  vq::Result<void, std::string> send_text(std::string_view text) override {
    // The message type sticks to the stream between writes, so both send methods set it each time.
    ws_.text(true);
    return write(net::buffer(text.data(), text.size()));
  }

  vq::Result<void, std::string> send_binary(const void* data, std::size_t size) override {
    ws_.binary(true);
    return write(net::buffer(data, size));
  }

  vq::Result<Message, std::string> read() override {
    beast::flat_buffer buffer;
    // One limit covers the whole message: neither its fragments nor pings that arrive before it
    // extend the wait.
    arm(options_.io_timeout);
    error_code ec = run([&](auto h) { ws_.async_read(buffer, std::move(h)); });
    if (ec) {
      // The peer's going away is an ordinary result, so callers must look at the kind before using
      // the data.
      if (is_end_of_connection(ec)) return Message{Message::Kind::Closed, {}};
      return vq::fail(describe(ec));
    }
    Message m;
    m.kind = ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary;
    m.data = beast::buffers_to_string(buffer.data());
    return m;
  }

  void close() override {
    if (ws_.is_open()) {
      // A client close frame without a code: final bit and opcode 8, masked, no payload.
      std::random_device rd;
      // The protocol requires a mask on client frames even when there is no payload to apply it
      // to; hence four mask bytes after the two header bytes.
      const uint32_t mask = rd();
      const unsigned char frame[6] = {0x88,
                                      0x80,
                                      static_cast<unsigned char>(mask),
                                      static_cast<unsigned char>(mask >> 8),
                                      static_cast<unsigned char>(mask >> 16),
                                      static_cast<unsigned char>(mask >> 24)};
      arm(std::chrono::milliseconds(2000));
      // Written to the layer below the WebSocket stream, since the bytes already form a frame and
      // ws_ would wrap them in a message. For wss they still pass through TLS. The result is
      // dropped, and the socket is shut down whether or not the write succeeded.
      run([&](auto h) { net::async_write(ws_.next_layer(), net::buffer(frame, sizeof frame), std::move(h)); });
    }
    error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }

 private:
  vq::Result<void, std::string> write(net::const_buffer data) {
    arm(options_.io_timeout);
    error_code ec = run([&](auto h) { ws_.async_write(data, std::move(h)); });
    if (ec) return vq::fail(describe(ec));
    return {};
  }

  // A copy, which shares ownership of the cancel flag and so keeps it alive as long as the
  // session.
  ConnectOptions options_;
  Ws ws_;
  // Not owned; it points at the context held by the surrounding Owned object.
  net::io_context* ioc_ = nullptr;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Owns the I/O context and (for TLS) the context the session's streams refer to.
template <class Ws>
class Owned final : public Connection {
 public:
  // The order of these members matters: they are destroyed in reverse, so the session and its
  // streams go before the TLS context and the I/O context they use.
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  std::unique_ptr<net::ssl::context> tls;
  std::unique_ptr<Session<Ws>> session;

  vq::Result<void, std::string> send_text(std::string_view t) override { return session->send_text(t); }
  vq::Result<void, std::string> send_binary(const void* d, std::size_t n) override { return session->send_binary(d, n); }
  vq::Result<Message, std::string> read() override { return session->read(); }
  void close() override { session->close(); }
};

// Builds the Host value of the opening request. Brackets are put back around an IPv6 address and
// the port appears only if the URL had one: "::1" with port 9000 written gives "[::1]:9000".
std::string host_field(const Address& a) {
  std::string h = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  if (a.port_written) h += ":" + std::to_string(a.port);
  return h;
}

// Takes a fresh session through its stages in a fixed order: TCP connection, check of the far end,
// TLS handshake for wss, WebSocket handshake. The first stage that fails ends the attempt, and the
// error kind tells which one it was. The endpoints must not be empty.
template <class Ws>
vq::Result<void, OpenError> connect_and_handshake(Session<Ws>& s, const Address& address,
                                                  const ConnectOptions& options, const std::vector<tcp::endpoint>& endpoints) {
  // Every resolved address is tried in turn within the one limit: each gets an equal share of
  // what is left, so an address that swallows its connection attempt (a dead host, a full
  // listen queue) cannot use up the time of the ones after it.
  const Clock::time_point until = std::min(Clock::now() + options.connect_timeout, options.deadline);
  // Holds the failure of the latest attempt, which is the one reported when no address connects.
  error_code ec;
  bool connected = false;
  std::string refusal;  // an address where another account's program listens is never connected to
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (auto why = platform::net::foreign_listener(endpoints[i].data(), static_cast<socklen_t>(endpoints[i].size()))) {
      refusal = std::move(*why);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= until) {
      if (!ec) ec = beast::error::timeout;
      break;
    }
    const auto left = until - now;
    // With 9 s left and three addresses the first gets 3 s. If it fails at once, the second gets
    // half of what remains, about 4.5 s, so unused time passes on to later addresses.
    s.tcp().expires_at(now + left / static_cast<long>(endpoints.size() - i));
    error_code attempt = s.run([&](auto h) { s.tcp().async_connect(endpoints[i], std::move(h)); });
    if (!attempt) {
      ec = {};
      connected = true;
      break;
    }
    ec = attempt;
    error_code ignored;
    // The next attempt needs a newly opened socket, because one opened for IPv4 cannot connect to
    // an IPv6 address or the other way round.
    s.tcp().socket().close(ignored);
    // Without this check a cancelled call would go on to start an attempt at the next address.
    if (options.cancelled && options.cancelled->load()) break;
  }
  // A refusal takes precedence over a connection error: if one address was refused and another
  // failed to connect, the caller gets the refusal text.
  if (!connected && !refusal.empty()) return vq::fail(OpenError{OpenError::Kind::Refused, 0, refusal});
  if (!connected) {
    if (!ec) ec = beast::error::timeout;
    return vq::fail(OpenError{OpenError::Kind::Connect, 0, describe(ec)});
  }
  // The port may have changed hands between the check above and the connection: its far end is
  // checked before the first byte (a TLS greeting included).
  if (auto why = platform::net::foreign_far_end(s.tcp().socket().native_handle())) {
    error_code ignored;
    s.tcp().socket().close(ignored);
    return vq::fail(OpenError{OpenError::Kind::Refused, 0, std::move(*why)});
  }

  // Resolved at compile time because the layer under a plain WebSocket stream is the TCP stream,
  // which has no TLS handshake to call.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    s.arm(options.io_timeout);
    ec = s.run([&](auto h) { s.ws().next_layer().async_handshake(net::ssl::stream_base::client, std::move(h)); });
    if (ec) {
      std::string text = describe(ec);
      SSL* ssl = s.ws().next_layer().native_handle();
      // The handshake error is general, so the reason the certificate was rejected, if there is
      // one, is appended in brackets.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      return vq::fail(OpenError{OpenError::Kind::Handshake, 0, text});
    }
  }

  // The decorator runs while the handshake request is built, so it must be installed before
  // async_handshake. It holds its own copy of the headers, and set() replaces a field of the same
  // name instead of adding a second one.
  s.ws().set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // A longer incoming message makes the read fail instead of growing the buffer further.
  s.ws().read_message_max(options.max_message_bytes);
  // Each send goes out as a single frame instead of being split to the size of the write buffer.
  s.ws().auto_fragment(false);
  websocket::response_type response;
  s.arm(options.io_timeout);
  ec = s.run([&](auto h) { s.ws().async_handshake(response, host_field(address), address.target, std::move(h)); });
  if (ec) {
    const int status = static_cast<int>(response.result_int());
    // Separates a server that answered with another HTTP status from a failed exchange: a 401
    // gives HandshakeStatus with 401, while a timeout or a malformed 101 answer gives Handshake
    // with status 0.
    if (ec == websocket::error::upgrade_declined && status != 0 && status != 101) {
      return vq::fail(OpenError{OpenError::Kind::HandshakeStatus, status, describe(ec)});
    }
    return vq::fail(OpenError{OpenError::Kind::Handshake, 0, describe(ec)});
  }
  return {};
}

}  // namespace

// Returns a connection that is ready for messages, or the stage that failed. On an early return
// the partly built Owned object is destroyed, which closes its socket.
vq::Result<std::unique_ptr<Connection>, OpenError> Connection::open(const Address& address,
                                                                    const ConnectOptions& options) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (options.addresses_for_tests.empty()) {
    net::io_context resolver_ioc;
    tcp::resolver resolver(resolver_ioc);
    auto resolved = resolver.resolve(address.host, std::to_string(address.port), ec);
    if (ec) return vq::fail(OpenError{OpenError::Kind::Resolve, 0, ec.message()});
    // The order of the answer is kept, as the addresses are later tried in that order.
    for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
  } else {
    for (const auto& a : options.addresses_for_tests) endpoints.emplace_back(net::ip::make_address(a), address.port);
  }
  if (endpoints.empty()) return vq::fail(OpenError{OpenError::Kind::NoAddress, 0, {}});

  if (!address.tls) {
    auto owned = std::make_unique<Owned<PlainWs>>();
    owned->session = std::make_unique<Session<PlainWs>>(options, *owned->ioc);
    owned->session->set_ioc(owned->ioc.get());
    if (auto r = connect_and_handshake(*owned->session, address, options, endpoints); !r.ok()) {
      return vq::fail(r.error());
    }
    return std::unique_ptr<Connection>(std::move(owned));
  }

  auto owned = std::make_unique<Owned<TlsWs>>();
  owned->tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  auto& tls = *owned->tls;
  // Rules out everything older than TLS 1.2.
  tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                  net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
  tls.set_default_verify_paths(ec);
  if (options.extra_ca_file) {
    // Read before any connection is made, so an unreadable file fails without contacting the
    // server.
    tls.load_verify_file(*options.extra_ca_file, ec);
    if (ec) return vq::fail(OpenError{OpenError::Kind::Handshake, 0, "cannot read the certificate authority file: " + ec.message()});
  }
  tls.set_verify_mode(net::ssl::verify_peer);
  // The context has to be configured by now: the SSL object is created here and takes its options
  // and verify mode from the context at that moment.
  owned->session = std::make_unique<Session<TlsWs>>(options, *owned->ioc, tls);
  owned->session->set_ioc(owned->ioc.get());

  // The certificate must name the host: an address is checked as an address, a name as a name
  // (which is also sent for server name indication).
  SSL* ssl = owned->session->ws().next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  error_code not_ip;
  // Parsing serves only as a test: an error means that the host is a name and not a numeric
  // address.
  net::ip::make_address(address.host, not_ip);
  if (!not_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str());
  } else {
    // Wildcards such as "w*" within a label are not accepted; a whole label "*" still is.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), address.host.size());
    // Sent for names only, because server name indication does not allow numeric addresses.
    SSL_set_tlsext_host_name(ssl, address.host.c_str());
  }
  if (auto r = connect_and_handshake(*owned->session, address, options, endpoints); !r.ok()) return vq::fail(r.error());
  return std::unique_ptr<Connection>(std::move(owned));
}

}  // namespace transcription::ws
