#include "transcription/whisper_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "loopback_http.h"

using namespace transcription;
using testing_http::LoopbackHttpServer;
using testing_http::Request;
using testing_http::Response;

namespace {

uint32_t u32_at(const std::string& s, std::size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + static_cast<std::size_t>(i)]);
  return v;
}
uint16_t u16_at(const std::string& s, std::size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[off]) | (static_cast<unsigned char>(s[off + 1]) << 8));
}
int16_t sample_at(const std::string& wav, std::size_t i) { return static_cast<int16_t>(u16_at(wav, 44 + 2 * i)); }

TEST(WavEncoding, HeaderDescribesPcm16Mono16k) {
  std::vector<float> samples(5, 0.25f);
  std::string wav = encode_wav_pcm16(samples);
  ASSERT_EQ(wav.size(), 44u + 10u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 36u + 10u);
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_EQ(wav.substr(12, 4), "fmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);
  EXPECT_EQ(u16_at(wav, 22), 1u);
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(u16_at(wav, 32), 2u);
  EXPECT_EQ(u16_at(wav, 34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 10u);
}

TEST(WavEncoding, EmptyInputGivesBareHeader) {
  std::string wav = encode_wav_pcm16({});
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(u32_at(wav, 40), 0u);
}

TEST(WavEncoding, SamplesAreClampedScaledAndTruncated) {
  const std::vector<float> in = {1.5f, 1.0f, 0.5f, -0.5f, -1.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(),
                                 0.99999f / 32767.0f, -0.99999f / 32767.0f};
  const std::vector<int16_t> want = {32767, 32767, 16383, -16383, -32767, -32767, 0, 0, 0};
  std::string wav = encode_wav_pcm16(in);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(sample_at(wav, i), want[i]) << "sample " << i;
}

TEST(Multipart, LayoutOfFieldsAndFilePart) {
  auto body = build_multipart_body({{"a", "1"}, {"b", "two"}}, std::string("WAV\0x", 5), "BND");
  ASSERT_TRUE(body.ok()) << body.error();
  const std::string want = std::string(
                               "--BND\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                               "--BND\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n"
                               "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\nWAV") +
                           std::string("\0x", 2) + "\r\n--BND--\r\n";
  EXPECT_EQ(body.value(), want);
}

TEST(Multipart, FieldsThatWouldForgePartsAreRefused) {
  struct Case {
    std::string name, value;
  };
  for (const Case& c : {Case{"language", "en\r\n--BND\r\nContent-Disposition: form-data; name=\"x\""},
                        Case{"language", "en\nx"}, Case{"language", "x--BNDy"}, Case{"la\"nguage", "en"},
                        Case{"lang\r\nuage", "en"}, Case{"", "en"}}) {
    auto body = build_multipart_body({{c.name, c.value}}, "", "--BND");
    EXPECT_FALSE(body.ok()) << c.name << "=" << c.value;
  }
}

TEST(TextCleaning, Table) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{" Hello (music) world ", "Hello world"}, Case{"*laughs* okay", "okay"},
                        Case{"a (b", "a (b"}, Case{"2 * 3 * 4", "2 4"}, Case{"(a (b) c)", "c)"},
                        Case{"end *", "end *"}, Case{"one\ttwo\n\nthree", "one two three"},
                        Case{" [BLANK_AUDIO]\n", ""}, Case{"[", "["}, Case{"x [y] z [", "x z ["},
                        Case{"caf\u00e9\u00a0ol\u00e9", "caf\u00e9 ol\u00e9"}, Case{"", ""}}) {
    EXPECT_EQ(clean_transcript_text(c.in), c.out) << "input '" << c.in << "'";
  }
}

TEST(TextCleaning, UnclosedOpenersAreKeptWhileLaterSpansGo) {
  std::string text(20000, '(');
  text += " a [b] c";
  std::string want(20000, '(');
  want += " a c";
  EXPECT_EQ(clean_transcript_text(text), want);
}

TEST(WhisperClient, InferenceAddressDropsEveryTrailingSlash) {
  EXPECT_EQ(WhisperServerClient("http://h:1").inference_url(), "http://h:1/inference");
  EXPECT_EQ(WhisperServerClient("http://h:1///").inference_url(), "http://h:1/inference");
  EXPECT_EQ(WhisperServerClient("").inference_url(), "/inference");
  EXPECT_EQ(WhisperServerClient(" http://h/ ").inference_url(), " http://h/ /inference");
  EXPECT_FALSE(WhisperServerClient("http://h").language().has_value());
}

TEST(WhisperClient, LanguageMustBeAPlainToken) {
  WhisperServerClient client("http://127.0.0.1:1");
  for (const char* ok : {"en", "zh-CN", "English", "auto", "pt_BR"}) EXPECT_TRUE(client.set_language(ok).ok()) << ok;
  for (const char* bad : {"", "en\r\n--x", "e n", "fr\"", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
    auto r = client.set_language(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("invalid language code '") + bad + "'");
  }
  EXPECT_EQ(client.language(), "pt_BR");
}

std::string expected_body(const std::vector<float>& samples, const char* language) {
  std::string b;
  auto field = [&](const char* n, const char* v) {
    b += "------cvlBoundary7f3a9c\r\nContent-Disposition: form-data; name=\"";
    b += n;
    b += "\"\r\n\r\n";
    b += v;
    b += "\r\n";
  };
  field("response_format", "json");
  field("temperature", "0.0");
  if (language) field("language", language);
  b += "------cvlBoundary7f3a9c\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
       "Content-Type: audio/wav\r\n\r\n";
  b += encode_wav_pcm16(samples);
  b += "\r\n------cvlBoundary7f3a9c--\r\n";
  return b;
}

TEST(WhisperClient, PostsTheExactFormAndReturnsCleanedText) {
  LoopbackHttpServer server([](const Request&) { return Response{200, R"({"text":" Hello (music) there\n"})"}; });
  std::vector<float> samples(16000, 0.1f);  // large enough that libcurl would ask to continue
  for (const char* language : {static_cast<const char*>(nullptr), "fr"}) {
    WhisperServerClient client(server.url() + "/");
    if (language) {
      ASSERT_TRUE(client.set_language(language).ok());
    }
    auto r = client.transcribe(samples);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "Hello there");
    Request req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/inference");
    EXPECT_EQ(req.header("content-type"), "multipart/form-data; boundary=----cvlBoundary7f3a9c");
    EXPECT_EQ(req.body, expected_body(samples, language));
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

// Whether the server answers at all is asked at "/health", which whisper-server answers at once
// (503 while it loads its model) while a recognition runs: any answer is one. Nothing listening,
// or a listener that never answers, is no answer, within the limit given.
TEST(WhisperClient, TheServiceAnswersWhenItSaysAnythingAtItsHealthAddress) {
  for (int status : {200, 503, 404}) {
    SCOPED_TRACE(status);
    LoopbackHttpServer server([&](const Request&) { return Response{status, R"({"status":"loading model"})"}; });
    WhisperServerClient client(server.url() + "/");
    EXPECT_EQ(client.service_answers(std::chrono::milliseconds(2000)), std::optional<bool>(true));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().back().method, "GET");
    EXPECT_EQ(server.requests().back().target, "/health");
  }
  {
    WhisperServerClient client("http://127.0.0.1:" + std::to_string(test_support::free_port()));
    EXPECT_EQ(client.service_answers(std::chrono::milliseconds(2000)), std::optional<bool>(false));
  }
  {
    // Accepts and reads, never answers (a stopped server's queue, a relay cut off).
    int port = 0;
    const int fd = test_support::listen_loopback(port);
    ASSERT_GE(fd, 0);
    WhisperServerClient client("http://127.0.0.1:" + std::to_string(port));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.service_answers(std::chrono::milliseconds(300)), std::optional<bool>(false));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    ::close(fd);
  }
}

TEST(WhisperClient, EmptyUtteranceIsStillSent) {
  LoopbackHttpServer server([](const Request&) { return Response{200, R"({"text":""})"}; });
  WhisperServerClient client(server.url());
  auto r = client.transcribe({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, expected_body({}, nullptr));
}

TEST(WhisperClient, AnswersAndTheirResults) {
  struct Case {
    Response response;
    bool ok;
    std::string text;  // the text, or the error after "{address}: " when prefixed by '@'
  };
  const std::vector<Case> cases = {
      {{200, R"({"text":" [BLANK_AUDIO]\n"})"}, true, ""},
      {{200, R"({"text":"x","error":"bad audio"})"}, false, "server error: \"bad audio\""},
      {{200, R"({"error":{"code":3}})"}, false, "server error: {\"code\":3}"},
      {{200, R"({"error":null})"}, false, "server error: null"},
      {{200, R"({"text":42})"}, false, "no text field in response: {\"text\":42}"},
      {{200, R"(["text"])"}, false, "no text field in response: [\"text\"]"},
      {{200, R"({"segments":[]})"}, false, "no text field in response: {\"segments\":[]}"},
      {{200, "not json"}, false, "@parse"},
      {{200, "{\"text\":\"\xff\xfe\"}"}, false, "@response body is not valid UTF-8"},
      {{500, R"({"text":"ignored"})"}, false, "@500"},
      {{404, "no"}, false, "@404"},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server([&](const Request&) { return c.response; });
    WhisperServerClient client(server.url());
    auto r = client.transcribe(std::vector<float>(160, 0.0f));
    ASSERT_EQ(r.ok(), c.ok) << c.response.body;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.text);
    } else if (c.text.starts_with("@")) {
      const std::string prefix = server.url() + "/inference: ";
      EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
      EXPECT_NE(r.error().find(c.text.substr(1)), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

TEST(WhisperClient, ResponseOverTenMegabytesIsRefused) {
  std::string big = "{\"text\":\"" + std::string(kMaxResponseBytes, 'a') + "\"}";
  LoopbackHttpServer server([&](const Request&) { return Response{200, big}; });
  WhisperServerClient client(server.url());
  auto r = client.transcribe(std::vector<float>(16, 0.0f));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with(server.url() + "/inference: ")) << r.error().substr(0, 200);
  EXPECT_NE(r.error().find("10485760"), std::string::npos);
}

TEST(WhisperClient, TimeLimitEndsASilentServerAndTheClientStaysUsable) {
  int calls = 0;
  LoopbackHttpServer server([&](const Request&) {
    ++calls;
    Response r{200, R"({"text":"late"})"};
    if (calls == 1) r.delay = std::chrono::milliseconds(5000);
    return r;
  });
  WhisperServerClient client(server.url());
  client.set_request_timeout(std::chrono::milliseconds(300));
  auto first = client.transcribe(std::vector<float>(160, 0.0f));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().starts_with(server.url() + "/inference: ")) << first.error();
  EXPECT_NE(first.error().find("timed out"), std::string::npos) << first.error();
  client.set_request_timeout(std::chrono::milliseconds(5000));
  auto second = client.transcribe(std::vector<float>(160, 0.0f));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), "late");
}

TEST(WhisperClient, ConnectionFailuresNameTheAddressWithoutCredentials) {
  // Find a closed port: bind, note it, close.
  int port;
  {
    LoopbackHttpServer probe([](const Request&) { return Response{}; });
    port = probe.port();
  }
  WhisperServerClient client("http://user:secret@127.0.0.1:" + std::to_string(port));
  auto r = client.transcribe(std::vector<float>(16, 0.0f));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("http://127.0.0.1:" + std::to_string(port) + "/inference: ")) << r.error();
  EXPECT_EQ(r.error().find("secret"), std::string::npos);
}

TEST(WhisperClient, DroppedConnectionIsAnError) {
  LoopbackHttpServer server([](const Request&) {
    Response r;
    r.drop_connection = true;
    return r;
  });
  WhisperServerClient client(server.url());
  auto r = client.transcribe(std::vector<float>(16, 0.0f));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with(server.url() + "/inference: ")) << r.error();
}

TEST(UrlRedaction, Table) {
  EXPECT_EQ(redact_url_userinfo("http://u:p@h:1/x"), "http://h:1/x");
  EXPECT_EQ(redact_url_userinfo("http://h:1/x@y"), "http://h:1/x@y");
  EXPECT_EQ(redact_url_userinfo("https://a@b@h"), "https://h");
  EXPECT_EQ(redact_url_userinfo("/inference"), "/inference");
}

}  // namespace
