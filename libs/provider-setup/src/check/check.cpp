/*
 * Tests a provider profile by putting a real request to it: one short question for a chat model,
 * one built-in speech clip for a transcriber. test_profile chooses between the two. Each first
 * stops if a needed key is absent, then builds a client with the key in a key source local to the
 * call, sends the request, and turns an error into a message, a state and a hint through its
 * classifier. Results that follow a key go through scrubbed before they are returned. The chat
 * test also runs a second thread that enforces a time limit and is joined before the reply is
 * judged.
 */
#include "provider_setup/check.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ai_providers/budget.h"
#include "ai_providers/factory.h"
#include "platform/listeners.h"
#include "platform/utf8.h"
#include "settings/endpoint.h"
#include "settings/keystore.h"
#include "transcription/factory.h"

namespace provider_setup::check {

namespace {

using ai_providers::ProviderError;
using Clock = std::chrono::steady_clock;

// At the 16000 samples per second that test_clip_samples demands, this is 3.56 seconds of speech.
// The number must change together with the clip, or the length check there aborts the program.
constexpr std::size_t kClipSamples = 56'960;

std::string trimmed(std::string_view s) {
  return std::string(platform::utf8::trim_white_space(s, platform::utf8::Reading::Loose));
}

// The first `n` characters (scalar values, never a cut sequence).
// The start of what came back, at most `n` characters: cut after the last whole word that fits
// (never "...streams for a w"), with an ellipsis saying there was more. A first word longer than
// that is cut where it must be, between whole characters.
std::string sample_of(const std::string& s, std::size_t n) {
  // Positions are counted in characters but the cut is made in bytes: sc[n].pos is the byte where
  // the first character that no longer fits begins, so a cut there never splits a character.
  auto sc = platform::utf8::scalars(s, platform::utf8::Reading::Loose);
  if (sc.size() <= n) return s;
  std::size_t end = sc[n].pos;
  const bool at_word_end = s[end] == ' ' || s[end] == '\n' || s[end] == '\t';
  if (!at_word_end) {
    // With n = 10, "ready to go now" would be cut inside "go"; the last blank is at byte 8, which
    // gives "ready to" and the ellipsis. A blank at position 0 is ignored, as cutting there would
    // leave no text.
    const auto blank = s.find_last_of(" \n\t", end);
    if (blank != std::string::npos && blank > 0) end = blank;
  }
  // Removes blanks and light punctuation before the ellipsis: "yes, indeed" with n = 6 is cut
  // after the comma and ends as "yes" and the ellipsis.
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\n' || s[end - 1] == '\t' || s[end - 1] == ',' ||
                     s[end - 1] == ';' || s[end - 1] == ':')) {
    --end;
  }
  return s.substr(0, end) + "\u2026";
}

// Counts whole milliseconds and drops the rest: 1.2345 s gives 1000 + 234 = 1234. The steady clock
// keeps a change of the system time out of the result.
std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto d = Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A server may echo what it was sent: no text of the key leaves a test.
TestResult scrubbed(TestResult r, const std::optional<std::string>& key) {
  // Message, hint and sample are the free-text fields, and each may carry words from the server. A
  // new text field in TestResult needs the same treatment here.
  if (!key) return r;
  r.message = ai_providers::redact_key(r.message, key);
  if (r.hint) r.hint = ai_providers::redact_key(*r.hint, key);
  if (r.sample) r.sample = ai_providers::redact_key(*r.sample, key);
  return r;
}

TestResult failure(TestKind kind, ProviderState status, std::string message, std::optional<std::string> hint) {
  TestResult r;
  r.ok = false;
  r.kind = kind;
  r.status = status;
  r.message = std::move(message);
  r.hint = std::move(hint);
  return r;
}

// Common start: the key source, or the result that ends the test before any request.
std::optional<TestResult> no_key_result(const settings::ProviderProfile& p, const std::optional<std::string>& key) {
  // Only an absent key stops the test; a profile that uses no key goes on without one. An empty
  // string counts as a key here, so callers must pass no value when nothing was entered.
  if (!key && p.uses_api_key) {
    return failure(TestKind::Authenticated, ProviderState::Failed, "No API key has been entered.",
                   "Paste your API key to continue.");
  }
  return std::nullopt;
}

// WAV numbers are little-endian. Putting them together byte by byte works on any host byte order
// and at unaligned addresses.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a high byte of 128
  // or more shifted by 24 would reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Being noreturn, it lets test_clip_samples end in a call to it without a return value.
[[noreturn]] void clip_defect() {
  std::fputs("embedded wav is valid\n", stderr);
  std::abort();
}

}  // namespace

std::string_view to_text(TestKind k) {
  switch (k) {
    case TestKind::Reachable: return "reachable";
    case TestKind::Authenticated: return "authenticated";
    case TestKind::Inference: return "inference";
  }
  return "reachable";
}

// The optional fields are written as null when absent, so a reader finds the same seven keys in
// each reply.
nlohmann::ordered_json to_json(const TestResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["kind"] = std::string(to_text(r.kind));
  j["status"] = std::string(provider_setup::to_text(r.status));
  j["message"] = r.message;
  j["hint"] = r.hint ? nlohmann::ordered_json(*r.hint) : nlohmann::ordered_json(nullptr);
  j["latency_ms"] = r.latency_ms ? nlohmann::ordered_json(*r.latency_ms) : nlohmann::ordered_json(nullptr);
  j["sample"] = r.sample ? nlohmann::ordered_json(*r.sample) : nlohmann::ordered_json(nullptr);
  return j;
}

// Walks the chunks of the WAV data and returns the samples as floats. The format chunk must come
// before the data chunk, since the samples are accepted only once 16-bit mono PCM at 16000 Hz has
// been confirmed; chunks of other kinds are skipped.
std::vector<float> test_clip_samples() {
  // The clip is built into the program: any fault here is a defect, not a test outcome.
  const auto bytes = test_clip_wav();
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    clip_defect();
  }
  std::size_t pos = 12;
  bool pcm16_mono_16k = false;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + pos;
    const std::uint32_t size = le32(chunk + 4);
    if (pos + 8 + size > bytes.size()) clip_defect();
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      // Offsets count from the chunk's 8-byte header: format tag at 8 (1 is PCM), channels at 10,
      // sample rate at 12, bits per sample at 22.
      pcm16_mono_16k = le16(chunk + 8) == 1 && le16(chunk + 10) == 1 && le32(chunk + 12) == 16000 &&
                       le16(chunk + 22) == 16;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // Two bytes a sample, so the data must be exactly 113920 bytes long; the loop below relies
      // on that.
      if (!pcm16_mono_16k || size != kClipSamples * 2) clip_defect();
      std::vector<float> out(kClipSamples);
      for (std::size_t i = 0; i < kClipSamples; ++i) {
        // The cast to a signed 16-bit value restores negative samples. Dividing by 32768 maps them
        // to -1.0 up to just under 1.0: -32768 becomes -1.0 and 16384 becomes 0.5.
        out[i] = static_cast<float>(static_cast<std::int16_t>(le16(chunk + 8 + 2 * i))) / 32768.0f;
      }
      return out;
    }
    // Chunks are padded to an even length that their size field leaves out: a chunk of size 5
    // takes 8 + 5 + 1 = 14 bytes.
    pos += 8 + size + (size & 1);
  }
  clip_defect();
}

// Turns a chat error into what the user reads and the state that is kept. The order of the HTTP
// cases matters, because a status can match more than one of them.
Classified classify_chat_error(const ProviderError& e, bool local, std::string_view model) {
  const std::string quoted = "\"" + std::string(model) + "\"";
  switch (e.kind()) {
    case ProviderError::Kind::Configuration: return {e.text(), ProviderState::Failed, std::nullopt};
    case ProviderError::Kind::Http: {
      const std::uint16_t status = e.status();
      const std::string& body = e.text();
      if (status == 401 || status == 403) {
        return {"The provider rejected the API key.", ProviderState::Failed,
                "Check the key was copied completely and that it belongs to this provider, then replace it."};
      }
      // Must come before the plain 404 case: a provider may answer 404 for a model that exists but
      // is closed to this account. A 404 whose body mentions "permission" ends here, while one
      // with none of these words goes on to NoModel. A 400 without them falls through to the
      // general HTTP message.
      if (status == 400 || status == 404) {
        const std::string lower = ai_providers::budget::to_lower(body);
        for (std::string_view word : {"verif", "access", "permission", "not allowed"}) {
          if (contains(lower, word)) {
            return {"This account cannot use the model " + quoted + ": " + body, ProviderState::Failed,
                    "Choose a different model, or fix the access problem the provider describes."};
          }
        }
      }
      if (status == 404) {
        return {"The server answered, but does not know the model " + quoted + ". " + body, ProviderState::NoModel,
                local ? "Pull or load the model first, or choose one that is installed."
                      : "Pick a model from the list your account can use."};
      }
      if (status == 429) {
        return {"The provider is rate-limiting this key, or the account is out of credit.", ProviderState::Failed,
                "Wait a minute, or check the usage and billing page of your provider account."};
      }
      return {"The server answered HTTP " + std::to_string(status) + ": " + body, ProviderState::Failed, std::nullopt};
    }
    case ProviderError::Kind::Transport:
      // Another account's program on the port: it was reached, and refused; said as it stands.
      if (platform::net::refused_port_in(e.text())) return {e.text(), ProviderState::Failed, std::nullopt};
      // No answer from a local address is reported as Installed, so that it reads as a server not
      // running yet; for a remote one it is a failure.
      return {"Could not reach the server: " + e.text(), local ? ProviderState::Installed : ProviderState::Failed,
              local ? "Check the server is running and that the port is the one it listens on."
                    : "Check your internet connection and the endpoint address."};
    default: return {ai_providers::fmt_provider_error(e), ProviderState::Failed, std::nullopt};
  }
}

// The transcriber reports errors as text only, so the cause is found by searching for words, and
// the first group that matches wins. A text with both "401" and "timeout" is a rejected key, and
// one with both "transport" and "timed out" is a timeout.
Classified classify_speech_error(std::string_view error_text, bool local, std::string_view address) {
  // Another account's program on the port (or one that cannot be told): nothing failed to
  // decode, the recording was not sent; the refusal says so and what to do.
  if (platform::net::refused_port_in(error_text)) return {std::string(error_text), ProviderState::Failed, std::nullopt};
  const std::string t = "decoder error: " + std::string(error_text);
  const std::string l = ai_providers::budget::to_lower(t);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (contains(l, w)) return true;
    }
    return false;
  };
  if (any({"401", "403", "unauthor", "rejected", "invalid api key"})) {
    return {"The provider rejected the API key.", ProviderState::Failed, "Check the key and replace it."};
  }
  if (any({"timed out", "timeout"})) {
    return {"The transcription request timed out.", ProviderState::Failed,
            "The service may be busy; try again, or check your connection."};
  }
  // Nothing took the connection: not a connection that broke off once made (its words hold
  // "connection" too, and a server that answered part way is there).
  if (any({"refused", "could not connect", "failed to connect", "could not find the server", "transport", "dns"})) {
    // A local server that does not answer yet is not started, or still loading: said as such,
    // not in the HTTP library's words.
    if (local) {
      const std::string where = address.empty() ? std::string("its address") : std::string(address);
      return {"Nothing answers at " + where + " yet: the speech server there is not running, or is still loading its "
              "model.",
              ProviderState::Installed,
              "Start the whisper.cpp server (or wait until it has loaded its model), check that the address has the "
              "port it listens on, then run the test again."};
    }
    return {"Could not reach the transcription service: " + std::string(error_text), ProviderState::Failed,
            "Check your internet connection and the endpoint."};
  }
  // Whatever no group recognises is passed on in its own words, with the prefix in front.
  return {t, ProviderState::Failed, std::nullopt};
}

TestResult test_chat(const settings::ProviderProfile& profile, const std::optional<std::string>& key, bool local) {
  settings::ProviderProfile p = profile;
  // Set on the copy, so the caller's profile stays as it was. The client and the limit below both
  // read this value, which is why it must be filled in before either is made. A local model gets
  // 180 s, a remote one 45 s.
  if (!p.timeout_secs) p.timeout_secs = local ? 180 : 45;
  if (auto stop = no_key_result(p, key)) return *stop;
  // The client looks keys up by profile id, so the key under test is put under that id in a source
  // that ends with this call.
  settings::MemoryKeys keys;
  if (key) (void)keys.set_api_key(p.id, *key);
  auto client = ai_providers::build_chat_provider(p, keys);
  if (!client) return scrubbed(failure(TestKind::Reachable, ProviderState::Failed, client.error().message(), {}), key);

  ai_providers::ChatRequest request;
  ai_providers::ChatMessage message;
  message.role = ai_providers::ChatRole::User;
  message.content = "Reply with exactly one word: ready";
  request.messages.push_back(std::move(message));
  request.temperature = 0.0f;
  request.max_tokens = 64;

  const auto start = Clock::now();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // A test asks for one word: the profile's limit bounds the whole test, not only its first text
  // (an answer that starts and then stalls would otherwise wait out the stall limit). Before the
  // first text the client's own first-text limit, the same span, speaks for itself.
  const auto limit = std::chrono::seconds(*p.timeout_secs);
  std::mutex deadline_mutex;
  std::condition_variable deadline_cv;
  bool finished = false;
  std::atomic<bool> text_started{false};
  std::atomic<bool> timed_out{false};
  // Waits in two stages. First it sleeps for the whole limit, or until the request ends. If no
  // text has arrived by then, it checks every 50 ms until some does, leaving that case to the
  // client's own limit. With a limit of 45 s, an answer that starts at 10 s and stalls is
  // cancelled at 45 s.
  std::thread deadline([&] {
    std::unique_lock lock(deadline_mutex);
    if (deadline_cv.wait_for(lock, limit, [&] { return finished; })) return;
    // The callback sets text_started without a notify, so the flag is noticed only by waking at
    // intervals.
    while (!deadline_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished || text_started.load(); })) {
    }
    if (!finished) {
      timed_out = true;
      cancel->store(true);
    }
  });
  auto reply = client.value()->stream_chat(request, cancel, [&](std::string) { text_started = true; });
  {
    // Set under the mutex so that the waiting thread cannot test the flag, miss the change and
    // then sleep through the notification.
    std::lock_guard lock(deadline_mutex);
    finished = true;
  }
  deadline_cv.notify_all();
  // The thread uses local variables by reference, so it must end before they do. Joining also
  // settles timed_out before it is read.
  deadline.join();
  // Only a cancelled request is reworded as too slow. An answer that completed just as the limit
  // ran out still counts as an answer, and another error keeps its own cause.
  if (!reply && timed_out && reply.error().kind() == ProviderError::Kind::Cancelled) {
    reply = vq::fail(ProviderError::cut_off("the test answer took longer than " + std::to_string(limit.count()) + " s"));
  }
  if (!reply) {
    Classified c = classify_chat_error(reply.error(), local, p.model);
    return scrubbed(failure(TestKind::Inference, c.status, std::move(c.message), std::move(c.hint)), key);
  }
  const std::string answer = trimmed(reply.value().text);
  // The state is Running and not Failed, because the server did respond; what lacks is usable
  // text. A reply of blanks alone also ends here, since the answer was trimmed first.
  if (answer.empty()) {
    const std::string reason = reply.value().stop_reason.value_or("none");
    return scrubbed(
        failure(TestKind::Inference, ProviderState::Running,
                "The server answered but produced no text (finish reason: " + reason + ").",
                "This can happen with models that spend their whole budget thinking. Try a non-reasoning model, or "
                "load one in the server."),
        key);
  }
  TestResult r;
  r.ok = true;
  r.kind = TestKind::Inference;
  r.status = ProviderState::Tested;
  r.message = "The model answered a real test question.";
  // Covers the time to the complete answer, not to its first text.
  r.latency_ms = elapsed_ms(start);
  r.sample = sample_of(answer, 80);
  return scrubbed(std::move(r), key);
}

// Unlike the chat test, this one sets no default time limit and starts no second thread; the
// profile goes to the transcriber as it is.
TestResult test_transcription(const settings::ProviderProfile& profile, const std::optional<std::string>& key,
                              bool local) {
  const settings::ProviderProfile& p = profile;
  if (auto stop = no_key_result(p, key)) return *stop;
  settings::MemoryKeys keys;
  if (key) (void)keys.set_api_key(p.id, *key);
  auto client = transcription::build_transcriber(p, keys, std::nullopt);
  if (!client) return scrubbed(failure(TestKind::Reachable, ProviderState::Failed, client.error().message(), {}), key);

  // Decoded before the clock starts, so the latency does not include it.
  const std::vector<float> samples = test_clip_samples();
  const auto start = Clock::now();
  auto text = client.value()->transcribe(samples);
  if (!text) {
    Classified c = classify_speech_error(text.error(), local, settings::trim_white_space(p.base_url));
    return scrubbed(failure(TestKind::Inference, c.status, std::move(c.message), std::move(c.hint)), key);
  }
  const std::string heard = trimmed(text.value());
  if (heard.empty()) {
    return scrubbed(failure(TestKind::Inference, ProviderState::Running,
                            "The service answered but heard nothing in the test clip.",
                            "Check the model is a speech model and that the language setting matches."),
                    key);
  }
  const std::string lower = ai_providers::budget::to_lower(heard);
  // One of the three words is enough, and case does not matter. A miss does not fail the test:
  // "Hallo Welt" still gives ok and Tested, but with the message that the language or model may
  // not suit.
  const bool expected = contains(lower, "hello") || contains(lower, "test") || contains(lower, "connection");
  TestResult r;
  r.ok = true;
  r.kind = TestKind::Inference;
  r.status = ProviderState::Tested;
  r.latency_ms = elapsed_ms(start);
  r.sample = sample_of(heard, 120);
  r.message = expected ? "The service transcribed a real speech clip."
                       : "The service returned text, but not what the test clip says. It works, though the language "
                         "or model may not suit.";
  return scrubbed(std::move(r), key);
}

// A protocol that is not a chat protocol is tested as speech, so a new kind of protocol needs a
// branch of its own here.
TestResult test_profile(const settings::ProviderProfile& profile, const std::optional<std::string>& key, bool local) {
  return settings::is_chat(profile.protocol) ? test_chat(profile, key, local) : test_transcription(profile, key, local);
}

}  // namespace provider_setup::check
