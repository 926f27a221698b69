/*
 * Drives SpeechmaticsClient, and the WebSocket layer under it, against scripted servers on the
 * loopback address, checking both what reaches the service and the error text the caller gets. A
 * test hands a script to LoopbackWsServer, points a client at the server's URL and calls
 * transcribe(), while the script plays the service's part of the session. What the script receives
 * lands in a Seen owned by the test, which is declared before the server so that it outlives it.
 * Further down, ws::parse_address and ws::Connection are tested directly, and the last tests run
 * whole sessions over TLS with certificates issued on the spot.
 */
#include "transcription/speechmatics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <nlohmann/json.hpp>

#include "black_hole.h"
#include "loopback_ws.h"
#include "test_support/proxies.h"
#include "test_support/tls_authority.h"
#include "websocket.h"

using namespace transcription;
using testing_ws::LoopbackWsServer;
using testing_ws::Peer;
using testing_ws::Upgrade;

namespace {

// FailuresOfTheSession also searches each error for this text, so it has to be something no
// message would contain by itself.
constexpr const char* kKey = "sm-test-key-0123";

// What the service received during one session.
struct Seen {
  // Empty if the connection ends before the client sends a text message.
  std::string start;
  std::vector<std::string> audio;
  std::string end;
  bool closed_by_client = false;
  // This flag and closed_by_client are plain bools written before done is set, so read them only
  // after wait_done().
  bool close_had_code = false;
  std::atomic<bool> done{false};  // the service's side has finished

  // Polls for about 10 s at most (1000 times 10 ms) and returns either way: a service that never
  // finished shows up in the caller's expectations, not here.
  void wait_done() const {
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

// Speaks the service's side of a normal session: RecognitionStarted after StartRecognition
// (with other messages around it that the client must skip), an acknowledgement per audio
// message, partial and final transcripts after EndOfStream, then EndOfTranscript.
LoopbackWsServer::Script service(Seen& seen, std::vector<std::string> finals, bool end_of_transcript = true) {
  // The script runs after service() has returned, so finals and the flag are captured by copy;
  // seen is a reference and must outlive the server.
  return [&seen, finals, end_of_transcript](const Upgrade& up, Peer& peer) {
    peer.accept(up);
    seen.start = peer.read_text().value_or("");
    peer.text(R"({"message":"Info","type":"recognition_quality","quality":"broadcast"})");
    // Opcode 9 is a ping and 2 a binary message. Neither they nor the JSON without a "message"
    // field may be taken for the start of the session or end it.
    peer.send(9, "are you there");
    peer.send(2, "binary noise");
    peer.text(R"({"no_message":true})");
    peer.text(R"({"message":"RecognitionStarted","id":"abc"})");
    for (;;) {
      auto f = peer.read();
      // The client went away or fell silent: done stays false, so a test that waits for it runs
      // into the limit of wait_done().
      if (!f) return;
      if (f->opcode == 2) {
        seen.audio.push_back(f->payload);
        // The size is taken after the push, so acknowledgements count from 1, as does the
        // last_seq_no the client sends at the end.
        peer.text(R"({"message":"AudioAdded","seq_no":)" + std::to_string(seen.audio.size()) + "}");
      } else if (f->opcode == 1) {
        // The first text message after the start is taken as the end of the audio. Frames with
        // other opcodes, such as a pong (10), are passed over.
        seen.end = f->payload;
        break;
      }
    }
    // Partial words must not reach the result: the tests expect the finals alone.
    peer.text(R"({"message":"AddPartialTranscript","metadata":{"transcript":"partial words"}})");
    for (const auto& t : finals) {
      peer.text(nlohmann::json{{"message", "AddTranscript"}, {"metadata", {{"transcript", t}}}}.dump());
    }
    // done is not set on this path, so a test that passes false must not call wait_done(), which
    // would use up its whole 10 s.
    if (!end_of_transcript) return;  // the connection ends here
    peer.text(R"({"message":"EndOfTranscript"})");
    // Leaves at the close message or when read() comes back empty. done is set in both cases, and
    // a client that never closed is recognised by closed_by_client still being false.
    while (auto f = peer.read(std::chrono::milliseconds(5000))) {
      if (f->opcode == 8) {
        // The WebSocket protocol requires a client to mask its frames, so an unmasked close does
        // not count as a proper one.
        seen.closed_by_client = f->masked;
        // A close code is the first two bytes of the payload; an empty payload means that none was
        // sent.
        seen.close_had_code = !f->payload.empty();
        break;
      }
    }
    seen.done = true;
  };
}

// Throws when create() refuses, which gtest reports as a failure of the test. Tests of create()'s
// own errors therefore call it directly.
std::unique_ptr<SpeechmaticsClient> client_for(const std::string& url, std::string key = kKey,
                                               std::string_view language = "en", std::string_view model = "") {
  auto c = SpeechmaticsClient::create(url, std::move(key), language, model);
  if (!c.ok()) throw std::runtime_error(c.error());
  return std::move(c).value();
}

// A sine in steps of 0.01 rad starting at 0, not a straight line: the values vary along the clip,
// so samples that are lost or out of order show up in a comparison.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  return v;
}

TEST(Speechmatics, ConstructionRules) {
  auto no_key = SpeechmaticsClient::create("wss://eu2.rt.speechmatics.com/v2", "", "en", "");
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error(), "a Speechmatics API key is required");
  auto plain_remote = SpeechmaticsClient::create("ws://speech-host/v2", kKey, "en", "");
  ASSERT_FALSE(plain_remote.ok());
  EXPECT_EQ(plain_remote.error(), "refusing to send an API key over plain http:// to a non-local host; use https://");
  auto wrong = SpeechmaticsClient::create("https://speech-host/v2", kKey, "en", "");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "URL must start with wss:// (or ws:// for this computer): https://speech-host/v2");

  // Blanks around the address and the model are trimmed, and a language of nothing but blanks
  // falls back to "en".
  auto c = client_for("  wss://eu2.rt.speechmatics.com/v2 ", kKey, "  ", " enhanced ");
  EXPECT_EQ(c->address(), "wss://eu2.rt.speechmatics.com/v2");
  EXPECT_EQ(c->language(), "en");
  EXPECT_EQ(c->model(), "enhanced");
}

TEST(Speechmatics, StartMessageHasSortedKeysAndTheModelOnlyWhenSet) {
  // Compared as text, so the order of the keys, the spelling 1.0 and the absence of "model" all
  // count.
  EXPECT_EQ(speechmatics_start_message("en", ""),
            R"({"audio_format":{"encoding":"pcm_f32le","sample_rate":16000,"type":"raw"},"message":"StartRecognition",)"
            R"("transcription_config":{"enable_partials":false,"language":"en","max_delay":1.0}})");
  EXPECT_EQ(speechmatics_start_message("cmn", "enhanced"),
            R"({"audio_format":{"encoding":"pcm_f32le","sample_rate":16000,"type":"raw"},"message":"StartRecognition",)"
            R"("transcription_config":{"enable_partials":false,"language":"cmn","max_delay":1.0,"model":"enhanced"}})");
}

TEST(Speechmatics, FullSessionOnTheWire) {
  struct Case {
    std::size_t samples;
    std::vector<std::size_t> message_bytes;
  };
  // A message holds up to 4096 samples of 4 bytes, 16384 bytes. 10000 samples split into 4096 +
  // 4096 + 1808, and 1808 * 4 = 7232. Exactly 4096 samples make one message with no empty one
  // after it.
  for (const Case& c : {Case{10000, {16384, 16384, 7232}}, Case{4096, {16384}}, Case{1, {4}}}) {
    Seen seen;
    // "[inaudible]" and the empty final are left out of the result, and the other two are joined
    // by one blank.
    LoopbackWsServer server(service(seen, {"Hello.", "[inaudible]", "How are you?", ""}));
    // The query says "en" while the client is set to "fr": the query must arrive untouched in the
    // request target, and the start message must carry the client's own language.
    auto client = client_for(server.url() + "?lang=en", kKey, "fr", "enhanced");
    const auto audio = ramp(c.samples);
    auto r = client->transcribe(audio);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "Hello. How are you?");

    ASSERT_EQ(server.upgrades().size(), 1u);
    const Upgrade up = server.upgrades()[0];
    EXPECT_EQ(up.target, "/v2?lang=en");
    EXPECT_EQ(up.header("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(up.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen.start, speechmatics_start_message("fr", "enhanced"));
    std::vector<std::size_t> sizes;
    std::string all;
    for (const auto& m : seen.audio) {
      sizes.push_back(m.size());
      all += m;
    }
    EXPECT_EQ(sizes, c.message_bytes);
    // Every sample, in order, as a little-endian 32-bit float.
    ASSERT_EQ(all.size(), 4 * audio.size());
    // The size check covers the whole clip, the values are compared at every 997th sample: for
    // 10000 samples that is 0, 997, ... 9970, eleven in all. As 997 does not divide 4096, the
    // positions within a message differ too.
    for (std::size_t i = 0; i < audio.size(); i += 997) {
      uint32_t bits = 0;
      // Goes from the highest byte down, so the bytes 00 00 80 3f give 0x3f800000, which is 1.0f.
      // Without the unsigned cast a byte of 0x80 or more could be sign-extended and spoil the bits
      // above it.
      for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(all[4 * i + static_cast<std::size_t>(b)]);
      EXPECT_EQ(std::bit_cast<float>(bits), audio[i]) << i;
    }
    // The number of the last audio message: 3 for 10000 samples, 1 for the other two cases.
    EXPECT_EQ(seen.end, R"({"last_seq_no":)" + std::to_string(c.message_bytes.size()) + R"(,"message":"EndOfStream"})");
    // The fields read so far were complete before the script sent EndOfTranscript. The close flags
    // are written after it, perhaps when transcribe() has already returned, so they need this
    // wait.
    seen.wait_done();
    EXPECT_TRUE(seen.closed_by_client);
    EXPECT_FALSE(seen.close_had_code);
  }
}

TEST(Speechmatics, ALocalServiceIsReachedWhateverProxyTheEnvironmentNames) {
  // The real-time client never goes through a proxy: one that is down changes nothing.
  test_support::DeadPort dead;
  // One variable at a time, so that a failure names the one that misled the client.
  for (const char* variable : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    test_support::ProxyEnvironment env({{variable, dead.url()}});
    Seen seen;
    LoopbackWsServer server(service(seen, {"Local words."}));
    auto r = client_for(server.url())->transcribe(ramp(4096));
    ASSERT_TRUE(r.ok()) << variable << ": " << r.error();
    EXPECT_EQ(r.value(), "Local words.");
    seen.wait_done();
  }
}

TEST(Speechmatics, NothingIsConnectedForAnEmptyUtteranceOrAnUnsendableKey) {
  Seen seen;
  LoopbackWsServer server(service(seen, {"x"}));
  // No audio is a success with empty text, not an error.
  auto r = client_for(server.url())->transcribe({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "");
  // The key travels in the Authorization header, where a line break would end the header line.
  // Control characters are refused before connecting, and the error does not repeat the key.
  for (const char* key : {"sm-key\nInjected: yes", "sm-key\x7f", "sm\rkey"}) {
    auto bad = client_for(server.url(), key)->transcribe(ramp(100));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "the API key has characters that cannot be sent");
  }
  // A tab is the control character that header values may contain, so this key is sent.
  auto tab = client_for(server.url(), "sm-key\twith-tab")->transcribe(ramp(100));
  EXPECT_TRUE(tab.ok()) << tab.error();
  // The one connection belongs to the key with the tab, which shows that the four calls before it
  // never reached the server.
  EXPECT_EQ(server.connections(), 1);
}

TEST(Speechmatics, FailuresOfTheSession) {
  struct Case {
    std::string name;
    LoopbackWsServer::Script script;
    std::string error;  // exact, or a prefix when it ends with '*'
  };
  auto refuse = [](int status) {
    return [status](const Upgrade&, Peer& peer) { peer.refuse(status, R"({"reason":"no"})"); };
  };
  // Accepts the upgrade, reads the start message and answers it with the given text instead of
  // RecognitionStarted.
  auto error_at_start = [](std::string message) {
    return [message](const Upgrade& up, Peer& peer) {
      peer.accept(up);
      peer.read_text();
      peer.text(message);
      // Keeps the connection open until the client leaves, so that the failure comes from the
      // message and not from a connection that ended.
      peer.read(std::chrono::milliseconds(5000));
    };
  };
  // The "type" decides the wording. Without a "reason" the text after the colon stays empty; a
  // type that is not a string, like 7, is reported as "error"; and a reason that repeats the key
  // comes back with [redacted] in its place.
  const std::vector<Case> cases = {
      {"401", refuse(401), "Speechmatics rejected the API key (401). Check the key and try again."},
      {"403", refuse(403), "Speechmatics refused the connection (HTTP 403)."},
      {"close before start",
       [](const Upgrade& up, Peer& peer) {
         peer.accept(up);
         peer.send(8, "");
       },
       "Speechmatics closed the connection before starting"},
      {"end before start",
       [](const Upgrade& up, Peer& peer) { peer.accept(up); },
       "Speechmatics closed the connection before starting"},
      {"invalid config", error_at_start(R"({"message":"Error","type":"invalid_config","reason":"language xx is not supported"})"),
       "Speechmatics rejected the settings: language xx is not supported"},
      {"protocol error", error_at_start(R"({"message":"Error","type":"protocol_error"})"),
       "Speechmatics error (protocol_error): "},
      {"not authorised", error_at_start(R"({"message":"Error","type":"not_authorised","reason":"bad key"})"),
       "Speechmatics rejected the API key (not authorised)."},
      {"quota", error_at_start(R"({"message":"Error","type":"quota_exceeded"})"),
       "Your Speechmatics usage quota is used up."},
      {"untyped", error_at_start(R"({"message":"Error","type":7,"reason":"odd"})"), "Speechmatics error (error): odd"},
      {"key echoed", error_at_start(std::string(R"({"message":"Error","type":"x","reason":"key )") + kKey + " refused\"}"),
       "Speechmatics error (x): key [redacted] refused"},
      {"bad json", error_at_start("{not json"), "bad message from Speechmatics: *"},
      {"error while collecting",
       [](const Upgrade& up, Peer& peer) {
         peer.accept(up);
         peer.read_text();
         peer.text(R"({"message":"RecognitionStarted"})");
         peer.read_text();
         // A final transcript has already arrived when the error comes: the call must still fail
         // rather than return "lost".
         peer.text(R"({"message":"AddTranscript","metadata":{"transcript":"lost"}})");
         peer.text(R"({"message":"Error","type":"job_error","reason":"engine crashed"})");
         peer.read(std::chrono::milliseconds(5000));
       },
       "Speechmatics error (job_error): engine crashed"},
  };
  for (const Case& c : cases) {
    LoopbackWsServer server(c.script);
    auto r = client_for(server.url())->transcribe(ramp(5000));
    ASSERT_FALSE(r.ok()) << c.name;
    // The star is cut off and the rest compared as a prefix, because what follows it is the JSON
    // parser's own wording.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(r.error().find(kKey), std::string::npos) << c.name;
  }
}

TEST(Speechmatics, AnEndBeforeTheEndOfTranscriptIsAFailureNotAPartialTranscript) {
  Seen seen;
  // This script ends without setting done, so the test does not wait for it.
  LoopbackWsServer server(service(seen, {"Hello.", "How are you?"}, /*end_of_transcript=*/false));
  auto r = client_for(server.url())->transcribe(ramp(3000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Speechmatics closed the connection before the end of the transcript");
}

TEST(Speechmatics, EveryEarlyCloseIsAFailure) {
  // The service goes away at each point of the session, with a close message or without: the
  // call fails and never passes what it has collected off as the transcript.
  struct Case {
    std::string name;
    int audio_before_close;  // audio messages read before closing; -1: after EndOfStream
    bool close_message;
  };
  for (const Case& c : {Case{"mid-audio, close message", 1, true}, Case{"mid-audio, dropped", 1, false},
                        Case{"after the end of stream, close message", -1, true},
                        Case{"after the end of stream, dropped", -1, false}}) {
    LoopbackWsServer server([c](const Upgrade& up, Peer& peer) {
      peer.accept(up);
      peer.read_text();
      peer.text(R"({"message":"RecognitionStarted"})");
      if (c.audio_before_close >= 0) {
        for (int i = 0; i < c.audio_before_close; ++i) peer.read();
      } else {
        peer.read_text();
        peer.text(R"({"message":"AddTranscript","metadata":{"transcript":"half a sentence"}})");
      }
      // The bytes 03 e8 are 1000, the code for a normal closure: even a polite goodbye is a
      // failure before EndOfTranscript.
      if (c.close_message) peer.send(8, std::string("\x03\xe8", 2));
    });
    // Five full audio messages, so that a service leaving after the first one may catch the client
    // still sending.
    auto r = client_for(server.url())->transcribe(ramp(5 * 4096));
    ASSERT_FALSE(r.ok()) << c.name << ": " << r.value();
    // Both wordings are accepted, since a lost connection can show as a plain end or as a socket
    // error, depending on timing.
    EXPECT_TRUE(r.error() == "Speechmatics closed the connection before the end of the transcript" ||
                r.error().starts_with("Speechmatics connection problem: "))
        << c.name << ": " << r.error();
  }
}

TEST(Speechmatics, SilenceAndEndlessChatterAreCutOff) {
  // Silent after EndOfStream: the read limit ends the call.
  LoopbackWsServer silent([](const Upgrade& up, Peer& peer) {
    peer.accept(up);
    peer.read_text();
    peer.text(R"({"message":"RecognitionStarted"})");
    peer.read_text();
    // Stays silent far longer than the client's 300 ms, so the client's limit is what ends the
    // call.
    peer.read(std::chrono::milliseconds(10'000));
  });
  auto quiet = client_for(silent.url());
  // The read limit, the second value, is the short one here; the session limit of 60 s is out of
  // reach.
  quiet->set_time_limits(std::chrono::seconds(10), std::chrono::milliseconds(300), std::chrono::seconds(60));
  auto r = quiet->transcribe(ramp(100));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Speechmatics connection problem: ")) << r.error();
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();

  // A service that keeps talking without ever ending the transcript: the session limit ends it.
  LoopbackWsServer chatty([](const Upgrade& up, Peer& peer) {
    peer.accept(up);
    peer.read_text();
    peer.text(R"({"message":"RecognitionStarted"})");
    peer.read_text();
    // Up to 400 rounds of 50 ms, about 20 s, well past the 1 s session limit. The loop stops early
    // once sending fails or the client's close arrives.
    for (int i = 0; i < 400; ++i) {
      if (!peer.text(R"({"message":"Info","type":"still working"})")) return;
      if (auto f = peer.read(std::chrono::milliseconds(50)); f && f->opcode == 8) return;
    }
  });
  auto endless = client_for(chatty.url());
  // With a message about every 50 ms the 30 s read limit never runs out, so only the session limit
  // of 1 s can end the call.
  endless->set_time_limits(std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(1));
  auto e = endless->transcribe(ramp(100));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "Speechmatics did not finish the transcript within 1 s");
}

TEST(Speechmatics, ConnectionFailuresNameTheHost) {
  // A port nobody listens on.
  int port;
  {
    // Lives just long enough to be given a free port; once it is destroyed at the end of the
    // block, nothing listens there.
    LoopbackWsServer gone([](const Upgrade&, Peer&) {});
    port = gone.port();
  }
  auto r = client_for("ws://127.0.0.1:" + std::to_string(port) + "/v2")->transcribe(ramp(10));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("cannot connect to 127.0.0.1: ")) << r.error();

  // create() accepts this address and the ones below, or client_for() would throw; it is
  // transcribe() that reports what is wrong with them.
  auto e = client_for("wss:///v2")->transcribe(ramp(10));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "the endpoint has no host");
  auto bad_port = client_for("ws://127.0.0.1:99999/v2")->transcribe(ramp(10));
  ASSERT_FALSE(bad_port.ok());
  EXPECT_EQ(bad_port.error(), "invalid port number");
  // Port 99999 is above 65535 and forces an error while the address holds a password, which the
  // message must not repeat.
  auto userinfo = client_for("ws://me:secret-pass@127.0.0.1:99999/v2")->transcribe(ramp(10));
  ASSERT_FALSE(userinfo.ok());
  EXPECT_EQ(userinfo.error().find("secret-pass"), std::string::npos);
}

TEST(WebSocketAddress, Parsing) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    uint16_t port;
    std::string target;
  };
  // The port defaults to 443 for wss and 80 for ws. A missing path becomes "/", also in front of a
  // bare query ("?q" gives "/?q"). The fragment and the user information are dropped, and an IPv6
  // host loses its brackets.
  for (const Case& c : {Case{"wss://eu2.rt.speechmatics.com/v2", true, "eu2.rt.speechmatics.com", 443, "/v2"},
                        Case{"ws://speech-host", false, "speech-host", 80, "/"},
                        Case{"ws://127.0.0.1:9000/v2?x=1#frag", false, "127.0.0.1", 9000, "/v2?x=1"},
                        Case{"wss://user:pw@host:8443?q", true, "host", 8443, "/?q"},
                        Case{"ws://[::1]:9000/x", false, "::1", 9000, "/x"},
                        Case{"wss://[::1]/x", true, "::1", 443, "/x"}}) {
    auto a = ws::parse_address(c.url);
    ASSERT_TRUE(a.ok()) << c.url << ": " << a.error();
    EXPECT_EQ(a.value().tls, c.tls) << c.url;
    EXPECT_EQ(a.value().host, c.host) << c.url;
    EXPECT_EQ(a.value().port, c.port) << c.url;
    EXPECT_EQ(a.value().target, c.target) << c.url;
  }
  // In order: a scheme other than ws or wss, a port that is not a number, a bracket left open, a
  // blank in the host and a blank in the path.
  for (const char* bad : {"http://host", "ws://host:port", "ws://[::1/x", "ws://ho st/", "ws://host/a b"}) {
    EXPECT_FALSE(ws::parse_address(bad).ok()) << bad;
  }
}

TEST(WebSocketConnect, EveryResolvedAddressIsTriedWithinTheLimit) {
  // The server listens on 127.0.0.1 only. Before it come an address that swallows the attempt
  // and one that refuses (or is not configured): neither may use up the time of the next.
  LoopbackWsServer server([](const Upgrade& up, Peer& peer) {
    peer.accept(up);
    peer.text("hello");
    peer.read(std::chrono::milliseconds(5000));
  });
  // Takes the server's port number on another loopback address, because the port comes from the
  // URL and is the same for each address tried.
  testing_net::BlackHole hole("127.0.0.2", server.port());
  auto address = ws::parse_address(server.url());
  ASSERT_TRUE(address.ok());
  ws::ConnectOptions options;
  // Each address's share must hold a connection on a busy machine.
  options.connect_timeout = std::chrono::milliseconds(4500);
  // The order matters: the address that listens comes last and is reached only if the attempts
  // before it give up in time.
  options.addresses_for_tests = {"127.0.0.2", "::1", "127.0.0.1"};
  auto conn = ws::Connection::open(address.value(), options);
  ASSERT_TRUE(conn.ok()) << conn.error().description;
  auto m = conn.value()->read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().data, "hello");
  // Closing lets the script's read return, so it need not wait out its 5 s.
  conn.value()->close();

  // Nothing answers at all: the attempt ends with the limit, not once per address.
  testing_net::BlackHole other("127.0.0.3", server.port());
  options.connect_timeout = std::chrono::milliseconds(600);
  options.addresses_for_tests = {"127.0.0.2", "127.0.0.3"};
  const auto started = std::chrono::steady_clock::now();
  auto dead = ws::Connection::open(address.value(), options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error().kind, ws::OpenError::Kind::Connect);
  EXPECT_EQ(dead.error().description, "timed out");
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(WebSocketConnect, ANameIsResolvedToEveryAddress) {
  // "localhost" may resolve to ::1 before 127.0.0.1; the server listens on the latter only.
  LoopbackWsServer server([](const Upgrade& up, Peer& peer) {
    peer.accept(up);
    peer.text("by name");
    peer.read(std::chrono::milliseconds(5000));
  });
  auto address = ws::parse_address("ws://localhost:" + std::to_string(server.port()) + "/v2");
  ASSERT_TRUE(address.ok());
  // Default options, without a list of addresses: the name goes through the system's resolver.
  auto conn = ws::Connection::open(address.value(), ws::ConnectOptions{});
  ASSERT_TRUE(conn.ok()) << conn.error().description;
  auto m = conn.value()->read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().data, "by name");
  // The Host header carries the name as it was given, not the address that was reached.
  EXPECT_EQ(server.upgrades().at(0).header("host"), "localhost:" + std::to_string(server.port()));
  conn.value()->close();
}

// Each test gets a certificate authority of its own. A client accepts what it issues only after
// trust_extra_authorities_for_tests() has been called with its ca_file(), which has to happen
// before transcribe().
class SpeechmaticsTls : public ::testing::Test {
 protected:
  test_support::tls::TestAuthority authority;
};

TEST_F(SpeechmaticsTls, TrustedCertificateForTheHostWorks) {
  // By address and by name (the name is also sent for server name indication).
  auto identity = authority.issue("IP:127.0.0.1,DNS:localhost");
  for (bool by_name : {false, true}) {
    Seen seen;
    LoopbackWsServer server(service(seen, {"Secure words."}), identity->ctx());
    auto client = client_for(by_name ? "wss://localhost:" + std::to_string(server.port()) + "/v2" : server.url());
    client->trust_extra_authorities_for_tests(authority.ca_file());
    auto r = client->transcribe(ramp(5000));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "Secure words.");
    // Server name indication carries host names only, so nothing is sent when the URL holds an IP
    // address.
    EXPECT_EQ(server.server_name(), by_name ? "localhost" : "");
  }
}

TEST_F(SpeechmaticsTls, UntrustedOrWrongHostCertificatesAreRefusedBeforeTheKeyIsSent) {
  struct Case {
    std::string name;
    std::unique_ptr<test_support::tls::ServerIdentity> identity;
    bool trust_test_authority;
  };
  // A Case owns its identity through a unique_ptr and cannot be copied, which rules out a braced
  // list of cases; they are moved in one by one.
  std::vector<Case> cases;
  cases.push_back({"self-signed", test_support::tls::TestAuthority::self_signed(), true});
  // The address in the certificate is right, so the unknown issuer is the only ground for refusal.
  cases.push_back({"unknown authority", authority.issue("IP:127.0.0.1"), false});
  cases.push_back({"other host", authority.issue("DNS:elsewhere.test,IP:127.0.0.2"), true});
  // The wildcard stands for one label in front of ".localhost" and does not cover "localhost"
  // itself.
  cases.push_back({"other name", authority.issue("DNS:elsewhere.test,DNS:*.localhost"), true});
  for (Case& c : cases) {
    Seen seen;
    LoopbackWsServer server(service(seen, {"never"}), c.identity->ctx());
    // The name case reaches the server by name, so that the name is what the certificate must hold.
    const std::string url = c.name == "other name" ? "wss://localhost:" + std::to_string(server.port()) + "/v2"
                                                   : server.url();
    auto client = client_for(url);
    if (c.trust_test_authority) client->trust_extra_authorities_for_tests(authority.ca_file());
    auto r = client->transcribe(ramp(100));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with("WebSocket handshake failed: ")) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << c.name << ": " << r.error();
    // The key is sent in the upgrade request, so no upgrade means that the key never left the
    // client.
    EXPECT_TRUE(server.upgrades().empty()) << c.name;
  }
}

}  // namespace
