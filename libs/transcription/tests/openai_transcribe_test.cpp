#include "transcription/openai_transcribe.h"

#include <gtest/gtest.h>

#include "black_hole.h"
#include "loopback_http.h"
#include "test_support/tls_authority.h"
#include "transcription/whisper_client.h"

using namespace transcription;
using testing_http::LoopbackHttpServer;
using testing_http::Request;
using testing_http::Response;

namespace {

constexpr const char* kKey = "sk-openai-test-9876";

std::unique_ptr<OpenAiTranscriptionClient> client_for(const std::string& url, std::optional<std::string> key = kKey,
                                                      std::string model = "whisper-1") {
  auto c = OpenAiTranscriptionClient::create(url, std::move(model), std::move(key));
  if (!c.ok()) throw std::runtime_error(c.error());
  return std::move(c).value();
}

LoopbackHttpServer answering(int status, std::string body, std::string type = "application/json") {
  return LoopbackHttpServer([status, body, type](const Request&) { return Response{status, body, type}; });
}

TEST(OpenAiTranscription, ExactRequest) {
  LoopbackHttpServer server([](const Request&) { return Response{200, R"({"text":" Hello there. "})"}; });
  auto client = client_for("  " + server.url() + "/v1// ", kKey, " whisper-large-v3 ");
  EXPECT_EQ(client->transcription_url(), server.url() + "/v1/audio/transcriptions");
  ASSERT_TRUE(client->with_language("de").ok());
  ASSERT_TRUE(client->with_language("zh").ok());  // the last one counts
  const std::vector<float> audio(1600, 0.25f);
  auto r = client->transcribe(audio);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "Hello there.");

  ASSERT_EQ(server.requests().size(), 1u);
  const Request req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/audio/transcriptions");
  EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.header("content-type"), "multipart/form-data; boundary=----cvlBoundaryOpenAi5d1e");
  EXPECT_EQ(req.header("expect"), "");
  auto want = build_multipart_body(
      {{"model", " whisper-large-v3 "}, {"response_format", "json"}, {"temperature", "0"}, {"language", "zh"}},
      encode_wav_pcm16(audio), "----cvlBoundaryOpenAi5d1e");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(req.body, want.value());
}

TEST(OpenAiTranscription, WithoutKeyOrLanguage) {
  LoopbackHttpServer server([](const Request&) { return Response{200, R"({"text":"ok"})"}; });
  auto client = client_for(server.url(), std::string(""));
  EXPECT_FALSE(client->has_key());
  ASSERT_TRUE(client->transcribe(std::vector<float>(10, 0.0f)).ok());
  const Request req = server.requests().at(0);
  EXPECT_EQ(req.header("authorization"), "");
  auto want = build_multipart_body({{"model", "whisper-1"}, {"response_format", "json"}, {"temperature", "0"}},
                                   encode_wav_pcm16(std::vector<float>(10, 0.0f)), kOpenAiBoundary);
  EXPECT_EQ(req.body, want.value());

  // Without a key plain http:// to another computer is allowed; with one it is refused.
  EXPECT_TRUE(OpenAiTranscriptionClient::create("http://192.168.1.20:8080/v1", "m", std::string("")).ok());
  auto refused = OpenAiTranscriptionClient::create("http://192.168.1.20:8080/v1", "m", std::string(kKey));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusing to send an API key over plain http:// to a non-local host; use https://");
  auto scheme = OpenAiTranscriptionClient::create("ftp://host", "m", std::nullopt);
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error(), "URL must start with http:// or https://: ftp://host");
  EXPECT_FALSE(client->with_language("en\r\nx").ok());
}

TEST(OpenAiTranscription, Answers) {
  const std::string long_body(2000, 'e');
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    bool ok;
    std::string want;  // text or error; a prefix when it ends with '*'
  };
  const std::vector<Case> cases = {
      {401, R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})", "application/json", false,
       "HTTP 401: Incorrect API key"},
      {502, "  Bad gateway\n", "text/plain", false, "HTTP 502: Bad gateway"},
      {500, R"({"error":{"message":""}})", "application/json", false, "HTTP 500: "},
      {400, R"({"error":"flat"})", "application/json", false, R"(HTTP 400: {"error":"flat"})"},
      {429, long_body, "text/plain", false, "HTTP 429: " + std::string(500, 'e')},
      {401, std::string(R"({"error":{"message":"Key )") + kKey + R"( is wrong"}})", "application/json", false,
       "HTTP 401: Key [redacted] is wrong"},
      {200, "not json", "text/plain", false, "bad response: *"},
      {200, R"({"txt":"x"})", "application/json", false, R"(no text field in response: {"txt":"x"})"},
      {200, std::string(R"({"echo":")") + kKey + "\"}", "application/json", false,
       R"(no text field in response: {"echo":"[redacted]"})"},
      {200, R"({"text":5})", "application/json", false, R"(no text field in response: {"text":5})"},
      {200, R"({"error":"ignored","text":"still fine"})", "application/json", true, "still fine"},
      {200, R"({"text":" [BLANK_AUDIO]\n"})", "application/json", true, ""},
      {201, R"({"text":"created"})", "application/json", true, "created"},
  };
  for (const Case& c : cases) {
    auto server = answering(c.status, c.body, c.content_type);
    auto r = client_for(server.url() + "/v1")->transcribe(std::vector<float>(160, 0.1f));
    ASSERT_EQ(r.ok(), c.ok) << c.status << " " << c.body;
    const std::string got = r.ok() ? r.value() : r.error();
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // The cut never splits a character: 499 ASCII bytes and a two-byte letter give 499 bytes.
  auto server = answering(500, std::string(499, 'a') + "\xC3\xA9" + "tail", "text/plain");
  auto r = client_for(server.url())->transcribe(std::vector<float>(10, 0.0f));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 500: " + std::string(499, 'a'));
}

TEST(OpenAiTranscription, TransportFailuresNameTheAddressWithoutSecrets) {
  int port;
  {
    auto gone = answering(200, "{}");
    port = gone.port();
  }
  const std::string url = "http://user:hunter2-pass@127.0.0.1:" + std::to_string(port) + "/v1";
  auto r = client_for(url)->transcribe(std::vector<float>(10, 0.0f));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("http://***@127.0.0.1:" + std::to_string(port) + "/v1/audio/transcriptions: "))
      << r.error();
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos);

  LoopbackHttpServer server([](const Request&) { return Response{200, "{}"}; });
  auto bad = client_for(server.url(), std::string("sk-abc\r\nX-Injected: 1"))->transcribe(std::vector<float>(10, 0.0f));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "the API key has characters that cannot be sent");
  EXPECT_EQ(server.connections(), 0);
}

TEST(OpenAiTranscription, EveryResolvedAddressIsTriedWithinTheLimit) {
  // The name resolves to an address that swallows the attempt, then to the live server.
  LoopbackHttpServer server([](const Request&) { return Response{200, R"({"text":"second address"})"}; });
  testing_net::BlackHole hole("127.0.0.2", server.port());
  const std::string port = std::to_string(server.port());
  auto client = client_for("http://speech.test:" + port + "/v1", std::nullopt);
  client->resolve_for_tests({"127.0.0.2", "::1", "127.0.0.1"});
  // Each address's share must hold a connection on a busy machine.
  client->set_time_limits(std::chrono::milliseconds(6000), std::chrono::milliseconds(10'000));
  auto r = client->transcribe(std::vector<float>(10, 0.0f));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "second address");
  EXPECT_EQ(server.requests().at(0).header("host"), "speech.test:" + port);
}

class OpenAiTls : public ::testing::Test {
 protected:
  test_support::tls::TestAuthority authority;
};

TEST_F(OpenAiTls, ByNameTheCertificateMustHoldTheNameWhicheverAddressAnswers) {
  for (bool right_name : {true, false}) {
    auto identity = authority.issue(right_name ? "DNS:localhost" : "DNS:elsewhere.test,IP:127.0.0.1");
    LoopbackHttpServer server([](const Request&) { return Response{200, R"({"text":"named"})"}; }, identity->ctx());
    testing_net::BlackHole hole("127.0.0.2", server.port());
    const std::string port = std::to_string(server.port());
    auto client = client_for("https://localhost:" + port + "/v1");
    client->trust_extra_authorities_for_tests(authority.ca_file());
    client->resolve_for_tests({"127.0.0.2", "127.0.0.1"});
    // The black hole takes half the connection limit; the other half must hold a TLS handshake
    // with a sanitized server on a busy machine.
    client->set_time_limits(std::chrono::milliseconds(8000), std::chrono::milliseconds(10'000));
    auto r = client->transcribe(std::vector<float>(10, 0.0f));
    if (right_name) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), "named");
      EXPECT_EQ(server.requests().at(0).header("host"), "localhost:" + port);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().starts_with("https://localhost:" + port + "/v1/audio/transcriptions: ")) << r.error();
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(OpenAiTls, TrustedCertificateWorksAndOthersAreRefusedBeforeTheKeyIsSent) {
  auto good = authority.issue("IP:127.0.0.1");
  LoopbackHttpServer ok_server([](const Request&) { return Response{200, R"({"text":"over tls"})"}; }, good->ctx());
  auto client = client_for(ok_server.url() + "/v1");
  client->trust_extra_authorities_for_tests(authority.ca_file());
  auto r = client->transcribe(std::vector<float>(10, 0.0f));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "over tls");

  struct Case {
    std::string name;
    std::unique_ptr<test_support::tls::ServerIdentity> identity;
    bool trust_test_authority;
  };
  std::vector<Case> cases;
  cases.push_back({"self-signed", test_support::tls::TestAuthority::self_signed(), true});
  cases.push_back({"unknown authority", authority.issue("IP:127.0.0.1"), false});
  cases.push_back({"other host", authority.issue("DNS:elsewhere.test"), true});
  for (Case& c : cases) {
    LoopbackHttpServer server([](const Request&) { return Response{200, R"({"text":"leak"})"}; }, c.identity->ctx());
    auto refused = client_for(server.url() + "/v1");
    if (c.trust_test_authority) refused->trust_extra_authorities_for_tests(authority.ca_file());
    auto e = refused->transcribe(std::vector<float>(10, 0.0f));
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_TRUE(e.error().starts_with(server.url() + "/v1/audio/transcriptions: ")) << e.error();
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

}  // namespace
