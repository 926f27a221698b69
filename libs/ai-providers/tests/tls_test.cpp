// Certificate checks stay on: a loopback TLS server with a self-signed certificate is refused
// before any request reaches it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai_providers/chat.h"
#include "ai_providers/context.h"

using namespace ai_providers;

namespace {

// Accepts TLS connections with a fresh self-signed certificate for 127.0.0.1 and counts the
// bytes of application data that arrive after a completed handshake.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() {
    key_ = EVP_RSA_gen(2048);
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SelfSignedTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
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
      SSL* ssl = SSL_new(ctx_);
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
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace

TEST(TlsVerification, SelfSignedCertificateIsRefused) {
  SelfSignedTlsServer server;
  ChatClientConfig cfg = chat_client_config("t", server.url() + "/v1", "m");
  cfg.api_key = "sk-tls-secret";
  for (auto kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    auto client = std::move(new_chat_client(cfg, kind).value());
    auto r = client->stream_chat({}, std::make_shared<std::atomic<bool>>(false), [](std::string) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Transport);
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    auto m = client->list_models();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ProviderError::Kind::Transport);
  }
  EXPECT_FALSE(context::probe_context_window(true, server.url(), "m", std::string("sk-tls-secret")).has_value());
  // The key never went over the unverified connection.
  EXPECT_EQ(server.requests_read(), 0);
}
