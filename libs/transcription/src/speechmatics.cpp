/*
 * Transcribes a block of samples in one WebSocket session with Speechmatics. transcribe opens the
 * connection, sends the start message and waits for "RecognitionStarted", then sends the audio in
 * binary chunks, announces their count, and gathers transcript segments until "EndOfTranscript". A
 * single deadline, fixed at the start, is handed to the connection and also decides whether a
 * later problem is reported as a time-out. last_failure_ is set along the way to match the path
 * being taken, so each exit leaves it describing that call's outcome.
 */
#include "transcription/speechmatics.h"

#include <bit>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_limits.h"
#include "settings/endpoint.h"
#include "transcription/openai_transcribe.h"
#include "http_transfer.h"
#include "transcription/whisper_client.h"
#include "websocket.h"

namespace transcription {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClosedBeforeStart = "Speechmatics closed the connection before starting";
constexpr std::string_view kCancelled = "Speechmatics request cancelled";
constexpr std::string_view kClosedBeforeEnd = "Speechmatics closed the connection before the end of the transcript";

std::string handshake_error_text(const ws::OpenError& e) {
  if (e.kind == ws::OpenError::Kind::HandshakeStatus) {
    if (e.status == 401) return "Speechmatics rejected the API key (401). Check the key and try again.";
    return "Speechmatics refused the connection (HTTP " + std::to_string(e.status) + ").";
  }
  return "WebSocket handshake failed: " + e.description;
}

// One message of the service: a parsed text message, or the end of the connection.
struct ServiceMessage {
  // When true, `value` is null and must not be read as a message; callers test this first.
  bool ended = false;
  nlohmann::json value;
};

}  // namespace

// The declared format must agree with what transcribe sends: raw 32-bit little-endian floats at
// 16000 samples a second. An empty model leaves the "model" field out altogether.
std::string speechmatics_start_message(std::string_view language, std::string_view model) {
  nlohmann::json config = {{"language", std::string(language)}, {"enable_partials", false}, {"max_delay", 1.0}};
  if (!model.empty()) config["model"] = std::string(model);
  nlohmann::json msg = {
      {"message", "StartRecognition"},
      {"audio_format", {{"type", "raw"}, {"encoding", "pcm_f32le"}, {"sample_rate", 16000}}},
      {"transcription_config", config},
  };
  // By default dump throws on a string that is not valid UTF-8; with `replace`, a bad byte in the
  // language or model becomes a replacement character instead.
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The three types named here are the ones error_of marks as Refused, so a type added to one list
// belongs in the other as well.
std::string speechmatics_error_text(std::string_view type, std::string_view reason) {
  if (type == "not_authorised") return "Speechmatics rejected the API key (not authorised).";
  if (type == "quota_exceeded") return "Your Speechmatics usage quota is used up.";
  if (type == "invalid_config") return "Speechmatics rejected the settings: " + std::string(reason);
  return "Speechmatics error (" + std::string(type) + "): " + std::string(reason);
}

// Nothing is contacted here: the arguments are checked and stored, and the connection is made by
// each transcribe call. A language that is blank after trimming falls back to "en", while a blank
// model stays empty and is later omitted from the start message.
vq::Result<std::unique_ptr<SpeechmaticsClient>, std::string> SpeechmaticsClient::create(std::string_view base_url,
                                                                                        std::string api_key,
                                                                                        std::string_view language,
                                                                                        std::string_view model) {
  if (api_key.empty()) return vq::fail(std::string("a Speechmatics API key is required"));
  if (auto r = settings::check_ws_url(base_url, true); !r.ok()) return vq::fail(r.error());
  std::unique_ptr<SpeechmaticsClient> c(new SpeechmaticsClient());
  c->address_ = std::string(settings::trim_white_space(base_url));
  c->key_ = std::move(api_key);
  c->language_ = std::string(settings::trim_white_space(language));
  if (c->language_.empty()) c->language_ = "en";
  c->model_ = std::string(settings::trim_white_space(model));
  return c;
}

vq::Result<std::string, std::string> SpeechmaticsClient::transcribe(std::span<const float> samples) {
  // No samples means an empty transcript and success, without opening a connection.
  last_failure_ = Failure::None;
  if (samples.empty()) return std::string();
  // The kind is set ahead of each check, so the early returns below need not set it themselves.
  // From here to the opening of the connection a failure counts as Other.
  last_failure_ = Failure::Cancelled;
  if (cancelled_->load()) return vq::fail(std::string(kCancelled));
  last_failure_ = Failure::Other;
  // scrub_error_text takes an optional key, so the stored one is wrapped once for all the messages
  // of this call.
  const std::optional<std::string> key = key_;
  auto scrub = [&](std::string_view text) { return scrub_error_text(text, key); };
  const Clock::time_point deadline = Clock::now() + session_limit_;
  const std::string over_time = "Speechmatics did not finish the transcript within " +
                                std::to_string(session_limit_.count() / 1000) + " s";

  auto address = ws::parse_address(address_);
  if (!address.ok()) return vq::fail(scrub(address.error()));
  const std::string& host = address.value().host;
  if (host.empty()) return vq::fail(std::string("the endpoint has no host"));

  const std::string authorization = "Bearer " + key_;
  // Checked before the header is built into the handshake, where a line break in the key would end
  // the header early.
  if (key_has_unsendable_bytes(authorization)) return vq::fail(std::string(kUnsendableKey));

  ws::ConnectOptions options;
  options.headers = {{"Authorization", authorization}};
  options.connect_timeout = connect_timeout_;
  options.io_timeout = io_timeout_;
  options.deadline = deadline;
  options.extra_ca_file = extra_ca_file_;
  options.cancelled = cancelled_;
  auto opened = ws::Connection::open(address.value(), options);
  // A cancel takes precedence over whatever error the opening ended with, so the user isn't shown
  // a connection problem they caused by cancelling.
  if (!opened.ok() && cancelled_->load()) {
    last_failure_ = Failure::Cancelled;
    return vq::fail(std::string(kCancelled));
  }
  if (!opened.ok()) {
    const ws::OpenError& e = opened.error();
    // Not reached now may be reached later; a refused handshake says by its status; a TLS or
    // protocol failure will happen again.
    switch (e.kind) {
      // For example, a 401 becomes Refused while a 503 becomes ServerError.
      case ws::OpenError::Kind::HandshakeStatus: last_failure_ = http::failure_of_status(e.status); break;
      case ws::OpenError::Kind::Handshake: last_failure_ = Failure::Other; break;
      default: last_failure_ = Failure::Unreachable; break;
    }
    switch (e.kind) {
      case ws::OpenError::Kind::Resolve: return vq::fail(scrub("cannot resolve " + host + ": " + e.description));
      case ws::OpenError::Kind::NoAddress: return vq::fail(scrub("cannot resolve " + host));
      case ws::OpenError::Kind::Connect: return vq::fail(scrub("cannot connect to " + host + ": " + e.description));
      case ws::OpenError::Kind::Refused: return vq::fail(e.description);
      default: return vq::fail(scrub(handshake_error_text(e)));
    }
  }
  std::unique_ptr<ws::Connection> conn = std::move(opened).value();

  // Whatever happens from here on, the connection is closed before returning.
  auto session = [&]() -> vq::Result<std::string, std::string> {
    // A connection that broke off or went quiet may work on the next try.
    auto problem = [&](const std::string& description) -> std::string {
      // Sets last_failure_ as well as building the text, so it must be called only when the
      // session is about to fail. Past the deadline the description is dropped, since a read or
      // write that fails then is taken as the limit running out.
      last_failure_ = Failure::Unreachable;
      if (Clock::now() >= deadline) {
        last_failure_ = Failure::TimedOut;
        return over_time;
      }
      return "Speechmatics connection problem: " + description;
    };
    // Blocks until a text message, a close or an error. Binary messages are skipped: `continue`
    // inside the switch goes on with the outer loop and reads again. On failure last_failure_ is
    // already set, so callers just pass the error on.
    auto next = [&]() -> vq::Result<ServiceMessage, std::string> {
      for (;;) {
        auto m = conn->read();
        if (!m.ok()) return vq::fail(problem(m.error()));
        switch (m.value().kind) {
          case ws::Message::Kind::Closed: return ServiceMessage{true, {}};
          case ws::Message::Kind::Binary: continue;
          case ws::Message::Kind::Text: {
            auto parsed = platform::json::parse(m.value().data);
            if (!parsed.ok()) {
              last_failure_ = Failure::Other;
              return vq::fail("bad message from Speechmatics: " + parsed.error());
            }
            return ServiceMessage{false, std::move(parsed).value()};
          }
        }
      }
    };
    auto kind_of = [](const nlohmann::json& j) -> std::string {
      if (j.is_object()) {
        if (auto it = j.find("message"); it != j.end() && it->is_string()) return it->get<std::string>();
      }
      // An empty kind matches none of the names compared below, so a message without a string
      // "message" field is ignored rather than treated as an error.
      return {};
    };
    // Called once kind_of has returned "Error", which means `j` is an object. A missing or
    // non-string "type" reads as "error" and so falls under ServerError.
    auto error_of = [&](const nlohmann::json& j) {
      auto text_field = [&](const char* name, const char* otherwise) {
        auto it = j.find(name);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
      };
      const std::string type = text_field("type", "error");
      // The key, the quota and the settings are the user's to change; anything else is the
      // service's own trouble.
      last_failure_ = type == "not_authorised" || type == "quota_exceeded" || type == "invalid_config"
                          ? Failure::Refused
                          : Failure::ServerError;
      return speechmatics_error_text(type, text_field("reason", ""));
    };

    if (auto r = conn->send_text(speechmatics_start_message(language_, model_)); !r.ok()) return vq::fail(problem(r.error()));
    // No audio goes out before "RecognitionStarted". Messages of other kinds that arrive earlier
    // are passed over, except an error or a close, which end the session.
    for (;;) {
      auto m = next();
      if (!m.ok()) return vq::fail(m.error());
      if (m.value().ended) {
        last_failure_ = Failure::Unreachable;
        return vq::fail(std::string(kClosedBeforeStart));
      }
      const std::string kind = kind_of(m.value().value);
      if (kind == "RecognitionStarted") break;
      if (kind == "Error") return vq::fail(error_of(m.value().value));
    }

    uint64_t sent = 0;
    std::vector<unsigned char> chunk;
    chunk.reserve(kSpeechmaticsChunkSamples * 4);
    for (std::size_t at = 0; at < samples.size(); at += kSpeechmaticsChunkSamples) {
      // The last chunk may be shorter; sizing it by what remains keeps the reads inside `samples`.
      const std::size_t n = std::min(kSpeechmaticsChunkSamples, samples.size() - at);
      chunk.resize(n * 4);
      for (std::size_t i = 0; i < n; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(samples[at + i]);
        // Shifting out the low byte first gives little-endian order on whatever machine this runs:
        // 1.0f has the bits 0x3F800000 and is sent as 00 00 80 3F.
        for (int b = 0; b < 4; ++b) chunk[4 * i + static_cast<std::size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
      }
      if (auto r = conn->send_binary(chunk.data(), chunk.size()); !r.ok()) return vq::fail(problem(r.error()));
      ++sent;
    }
    // `sent` counts chunks, not samples: audio filling two and a half chunks gives 3. The count
    // must match the binary messages sent, as it tells the service which one is the last.
    const nlohmann::json end = {{"message", "EndOfStream"}, {"last_seq_no", sent}};
    if (auto r = conn->send_text(end.dump()); !r.ok()) return vq::fail(problem(r.error()));

    std::string joined;
    // Tracks whether a segment has been added, which `joined` being empty would not show if the
    // first segment were an empty string.
    bool first = true;
    for (;;) {
      auto m = next();
      if (!m.ok()) return vq::fail(m.error());
      // Ending the connection without "EndOfTranscript" may have lost segments: a failure,
      // never a partial transcript passed off as complete.
      if (m.value().ended) {
        last_failure_ = Failure::Unreachable;
        return vq::fail(std::string(kClosedBeforeEnd));
      }
      const nlohmann::json& j = m.value().value;
      const std::string kind = kind_of(j);
      if (kind == "EndOfTranscript") break;
      if (kind == "Error") return vq::fail(error_of(j));
      if (kind == "AddTranscript") {
        auto meta = j.find("metadata");
        // A segment without an object "metadata" holding a string "transcript" adds nothing, not
        // even a space.
        if (meta != j.end() && meta->is_object()) {
          if (auto t = meta->find("transcript"); t != meta->end() && t->is_string()) {
            if (!first) joined += ' ';
            joined += t->get<std::string>();
            first = false;
          }
        }
      }
    }
    return clean_transcript_text(joined);
  };

  // The session's returns all come back here, so close runs once whichever way it ended. The
  // cancel check follows and replaces the session's error, but a transcript that was completed is
  // returned even if a cancel came late.
  auto result = session();
  conn->close();
  if (!result.ok() && cancelled_->load()) {
    last_failure_ = Failure::Cancelled;
    return vq::fail(std::string(kCancelled));
  }
  // Session errors are scrubbed in this one place, since they may quote text sent by the service.
  if (!result.ok()) return vq::fail(scrub(result.error()));
  last_failure_ = Failure::None;
  return result;
}

}  // namespace transcription
