// Certificate checks stay on: a loopback TLS server with a self-signed certificate is refused
// before any request reaches it.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai_providers/chat.h"
#include "ai_providers/context.h"
#include "test_support/loopback_ports.h"
#include "test_support/proxies.h"
#include "test_support/tls_authority.h"

using namespace ai_providers;

namespace {

// Accepts TLS connections with a fresh self-signed certificate for 127.0.0.1 and counts the
// bytes of application data that arrive after a completed handshake.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() {
    fd_ = test_support::listen_loopback(port_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~SelfSignedTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int handshakes_done() const { return handshakes_.load(); }
  int requests_read() const { return requests_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(identity_->ctx());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        handshakes_++;
        char buf[256];
        if (SSL_read(ssl, buf, sizeof buf) > 0) requests_++;
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  std::unique_ptr<test_support::tls::ServerIdentity> identity_ = test_support::tls::TestAuthority::self_signed();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A starved machine can take longer than the client's connect limit for the handshake itself:
// such a try tells nothing about the certificate and is made again.
template <class Attempt>
auto until_answered(Attempt attempt) {
  auto r = attempt();
  for (int tries = 1; tries < 5 && !r.ok() && r.error().message().find("timed out") != std::string::npos; ++tries) {
    r = attempt();
  }
  return r;
}

}  // namespace

TEST(TlsVerification, SelfSignedCertificateIsRefused) {
  SelfSignedTlsServer server;
  ChatClientConfig cfg = chat_client_config("t", server.url() + "/v1", "m");
  cfg.api_key = "sk-tls-secret";
  for (auto kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    auto client = std::move(new_chat_client(cfg, kind).value());
    auto r = until_answered(
        [&] { return client->stream_chat({}, std::make_shared<std::atomic<bool>>(false), [](std::string) {}); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Transport);
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    auto m = until_answered([&] { return client->list_models(); });
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ProviderError::Kind::Transport);
  }
  EXPECT_FALSE(context::probe_context_window(true, server.url(), "m", std::string("sk-tls-secret")).has_value());
  // The key never went over the unverified connection.
  EXPECT_EQ(server.requests_read(), 0);
}

TEST(TlsVerification, ALocalTlsServerIsReachedPastTheEnvironmentsProxy) {
  // With HTTPS_PROXY naming a proxy that is down, the server on this computer is still reached
  // itself: it is its certificate that is refused, not the proxy that is missed.
  SelfSignedTlsServer server;
  test_support::DeadPort dead;
  test_support::ProxyEnvironment env({{"HTTPS_PROXY", dead.url()}});
  auto made = new_chat_client(chat_client_config("t", server.url() + "/v1", "m"), ClientKind::OpenAi);
  ASSERT_TRUE(made.ok());
  auto client = std::move(made.value());
  auto r = until_answered(
      [&] { return client->stream_chat({}, std::make_shared<std::atomic<bool>>(false), [](std::string) {}); });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("proxy"), std::string::npos) << r.error().message();
}
