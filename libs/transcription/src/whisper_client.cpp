/*
 * Sends audio samples to a Whisper HTTP server and returns the cleaned transcript. transcribe
 * encodes the samples as a WAV file, wraps it in a multipart form, posts it with the libcurl
 * handle kept in agent_, and passes the answer to read_transcription_answer, which extracts the
 * text and cleans it. Its outcome is also recorded in last_failure_. service_answers uses a handle
 * of its own for a short probe of the health address.
 */
#include "transcription/whisper_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/curl_proxy.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "http_transfer.h"
#include "text_util.h"

namespace transcription {

namespace {

// Writes the low byte first whatever the machine's byte order, as WAV requires: 16000 (0x3E80)
// becomes 80 3E.
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  double v = std::clamp(static_cast<double>(x), -1.0, 1.0) * 32767.0;
  v = std::clamp(v, -32768.0, 32767.0);
  return static_cast<int16_t>(std::trunc(v));
}

}  // namespace

std::string encode_wav_pcm16(std::span<const float> samples) {
  const auto n = static_cast<uint32_t>(samples.size());
  std::string out;
  out.reserve(44 + 2 * static_cast<std::size_t>(n));
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 16000 samples take 32000 data bytes, so 32036
  // is written here and the whole file has 32044 bytes.
  put_u32(out, 36 + 2 * n);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  // The format fields must agree with each other: PCM, one channel, 16000 samples per second,
  // 32000 bytes per second (16000 times 2), 2 bytes per frame, 16 bits per sample.
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16000);
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, 2 * n);
  for (float x : samples) put_u16(out, static_cast<uint16_t>(to_pcm16(x)));
  return out;
}

vq::Result<std::string, std::string> build_multipart_body(const FormFields& fields, std::string_view wav,
                                                          std::string_view boundary) {
  // Names and values go into the body verbatim, so anything that could end a header line or
  // start a new part is refused rather than sent.
  auto unsafe = [&](std::string_view s) {
    // An empty boundary is left out of the search because an empty string is found in any text,
    // which would refuse every name.
    return s.find_first_of("\r\n") != std::string_view::npos ||
           (!boundary.empty() && s.find(boundary) != std::string_view::npos) ||
           s.find('"') != std::string_view::npos;
  };
  std::size_t size = wav.size() + 256;
  for (const auto& [name, value] : fields) {
    if (unsafe(name) || name.empty()) return vq::fail("form field name '" + name + "' cannot be sent");
    // Quotes are allowed in a value, unlike in a name, because the value stands in the part's body
    // and not inside a quoted header parameter.
    if (value.find_first_of("\r\n") != std::string::npos ||
        (!boundary.empty() && value.find(boundary) != std::string::npos)) {
      return vq::fail("form field '" + name + "' holds a line break or the form boundary");
    }
    size += name.size() + value.size() + boundary.size() + 64;
  }
  std::string body;
  // The size is only an estimate that saves reallocations; the body is correct even if it turns
  // out larger.
  body.reserve(size);
  for (const auto& [name, value] : fields) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  }
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
  body += "Content-Type: audio/wav\r\n\r\n";
  body += wav;
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

// Removes passages in round brackets, square brackets or asterisks, then tidies the white space:
// "(music) Hello *sigh* world" becomes "Hello world". Nesting is not followed: in "(a (b) c)" the
// first closer ends the passage and "c)" remains. An opener without a closer is kept.
std::string clean_transcript_text(std::string_view input) {
  std::u32string s = text::to_u32(input);
  std::u32string out;
  out.reserve(s.size());
  // Once a closer is known to be absent from the rest of the text, later openers of its kind
  // are kept without searching again, which keeps long texts linear.
  bool closer_absent[3] = {false, false, false};
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    int kind = c == U'(' ? 0 : c == U'[' ? 1 : c == U'*' ? 2 : -1;
    if (kind >= 0 && !closer_absent[kind]) {
      static constexpr char32_t kClosers[3] = {U')', U']', U'*'};
      // Starts after the opener, since an asterisk would otherwise match itself.
      std::size_t j = s.find(kClosers[kind], i + 1);
      if (j != std::u32string::npos) {
        i = j;  // drop the opener through its closer
        continue;
      }
      closer_absent[kind] = true;
    }
    out.push_back(c);
  }
  return text::to_utf8(text::collapse_white(out));
}

bool is_valid_language_code(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  // The unsigned type matters: std::isalnum is undefined for the negative values that plain char
  // can hold.
  for (unsigned char c : code) {
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

// Cuts user name and password out of an address before it is shown in messages: "user:pw@host/x"
// becomes "host/x". An '@' after the first '/', '?' or '#' belongs to the path and is left alone.
std::string redact_url_userinfo(std::string_view address) {
  std::size_t scheme = address.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t auth_end = address.find_first_of("/?#", start);
  if (auth_end == std::string_view::npos) auth_end = address.size();
  std::size_t at = address.substr(start, auth_end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start));
  out += address.substr(start + at + 1);
  return out;
}

// The HTTP agent: one libcurl handle kept across calls so idle connections can be reused.
struct WhisperServerClient::Agent : http::CurlHandle {};

WhisperServerClient::WhisperServerClient(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  inference_url_ = base + std::string(kInferencePath);
  health_url_ = base + "/health";
  agent_ = std::make_unique<Agent>();
}

// Returns nullopt if no handle could be created, true for any completed exchange whatever its HTTP
// status, and false if the transfer failed or timed out.
std::optional<bool> WhisperServerClient::service_answers(std::chrono::milliseconds limit) {
  http::CurlHandle handle;
  CURL* curl = handle.curl;
  if (curl == nullptr) return std::nullopt;
  http::ReadState st;
  curl_easy_setopt(curl, CURLOPT_URL, health_url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // libcurl takes 0 as no timeout at all, so the limit is raised to at least 1 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit.count())));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http::on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  http::check_listeners(curl, health_url_, st);
  // Any answer (a 503 while the model loads, a 404 from an older server) is an answer.
  return curl_easy_perform(curl) == CURLE_OK;
}

// Defined here, where Agent is a complete type, because destroying the unique_ptr needs its
// definition.
WhisperServerClient::~WhisperServerClient() = default;

// A rejected code leaves the previously set language in place.
vq::Result<void, std::string> WhisperServerClient::set_language(std::string code) {
  if (!is_valid_language_code(code)) return vq::fail("invalid language code '" + code + "'");
  language_ = std::move(code);
  return {};
}

vq::Result<std::string, std::string> WhisperServerClient::transcribe(std::span<const float> samples) {
  const std::string shown = redact_url_userinfo(inference_url_);
  // Assumed until a more exact outcome is known, so early returns and unreadable answers leave
  // this value.
  last_failure_ = Failure::Other;
  FormFields fields = {{"response_format", "json"}, {"temperature", "0.0"}};
  if (language_) fields.emplace_back("language", *language_);
  auto body = build_multipart_body(fields, encode_wav_pcm16(samples), kWhisperBoundary);
  if (!body.ok()) return vq::fail(shown + ": " + body.error());

  CURL* curl = agent_->curl;
  if (curl == nullptr) return vq::fail(shown + ": could not create an HTTP handle");
  // Clears the options of the previous call but keeps open connections, which is what makes their
  // reuse possible.
  curl_easy_reset(curl);

  http::ReadState st;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string content_type = "Content-Type: multipart/form-data; boundary=" + std::string(kWhisperBoundary);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, content_type.c_str());
  // An empty value removes the header. libcurl might otherwise announce a large body with "Expect:
  // 100-continue" and wait for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, inference_url_.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so body must stay unchanged until the transfer is over. The
  // size is given explicitly because WAV data contains zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.value().data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.value().size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Makes a status of 400 or above a transfer error, so such an answer never reaches the JSON
  // parsing below.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http::on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  http::check_listeners(curl, inference_url_, st);

  if (cancelled_.load()) {
    curl_slist_free_all(headers);
    last_failure_ = Failure::Cancelled;
    return vq::fail(shown + ": cancelled");
  }
  http::follow_cancel(curl, cancelled_);
  CURLcode rc = curl_easy_perform(curl);
  // The list may be freed only after the transfer, because libcurl uses it without copying.
  curl_slist_free_all(headers);
  // A connection refused before its first byte aborts the transfer from a callback too.
  if (rc == CURLE_ABORTED_BY_CALLBACK && st.refusal.empty()) {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    last_failure_ = Failure::Cancelled;
    return vq::fail(shown + ": cancelled");
  }
  // errbuf lives in this call's stack frame while the handle stays in agent_, so the handle must
  // not keep pointing at it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    long status = 0;
    if (rc == CURLE_HTTP_RETURNED_ERROR) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    last_failure_ = http::failure_kind(rc, status, st);
    // The refusal is returned as it stands, without the address in front.
    if (!st.refusal.empty()) return vq::fail(st.refusal);
    return vq::fail(shown + ": " + http::failure_text(curl, st.proxy.route(), inference_url_, rc, st, errbuf));
  }
  if (!text::is_valid_utf8(st.body)) return vq::fail(shown + ": response body is not valid UTF-8");

  auto answer = read_transcription_answer(shown, st.body);
  // A server that answers with an error of its own ({"error": ...}) could not recognise this
  // audio now; one that answers something unreadable will do so again.
  if (answer) {
    // The prefix tested below is the one read_transcription_answer puts before a server's own
    // error; the two texts must stay the same.
    last_failure_ = Failure::None;
  } else if (answer.error().rfind("server error: ", 0) == 0) {
    last_failure_ = Failure::ServerError;
  }
  return answer;
}

// An "error" member takes precedence over "text", even when its value is null. A text that is
// empty after cleaning still counts as success, so an answer of just "[noise]" returns an empty
// string.
vq::Result<std::string, std::string> read_transcription_answer(const std::string& shown, std::string_view body) {
  // The answer is refused when nested too deep (before anything recurses on it), and errors
  // quote a short excerpt of what the server sent.
  auto parsed = platform::json::parse(body);
  if (!parsed.ok()) return vq::fail(shown + ": " + parsed.error());
  const nlohmann::json& j = parsed.value();
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end()) {
      // Invalid UTF-8 is replaced while dumping, because the default handler would throw.
      return vq::fail("server error: " +
                      platform::utf8::excerpt(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    if (auto it = j.find("text"); it != j.end() && it->is_string()) {
      return clean_transcript_text(it->get<std::string>());
    }
  }
  return vq::fail("no text field in response: " + platform::utf8::excerpt(body));
}

}  // namespace transcription
