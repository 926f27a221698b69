#include "transcription/openai_transcribe.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/curl_proxy.h"
#include "platform/json_limits.h"
#include "platform/redact.h"
#include "platform/utf8.h"
#include "settings/endpoint.h"
#include "http_transfer.h"
#include "text_util.h"
#include "transcription/whisper_client.h"

namespace transcription {

namespace {

// Host (as libcurl matches it) and port of an address, or nothing for a literal IP address (one
// address, nothing to choose) or an address libcurl cannot split.
struct ConnectTarget {
  std::string host;
  std::string port;
};

std::optional<ConnectTarget> connect_target(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<ConnectTarget> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    in6_addr v6{};
    in_addr v4{};
    const std::string h(host);
    if (!h.starts_with("[") && ::inet_pton(AF_INET, h.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, h.c_str(), &v6) != 1) {
      out = ConnectTarget{h, port};
    }
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// Every address of the host, in the resolver's order, without repeats; none when it fails (then
// libcurl resolves and reports the failure itself).
std::vector<std::string> resolve_host(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

std::string bracketed(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

bool key_has_unsendable_bytes(std::string_view key) {
  for (unsigned char c : key) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

std::string scrub_error_text(std::string_view text, const std::optional<std::string>& key) {
  std::string out = settings::redact_userinfo_in_text(text);
  return key ? platform::redact_secret(out, *key) : out;
}

struct OpenAiTranscriptionClient::Agent : http::CurlHandle {};

vq::Result<std::unique_ptr<OpenAiTranscriptionClient>, std::string> OpenAiTranscriptionClient::create(
    std::string_view base_url, std::string model, std::optional<std::string> api_key) {
  if (api_key && api_key->empty()) api_key.reset();
  if (auto r = settings::check_http_url(base_url, api_key.has_value()); !r.ok()) return vq::fail(r.error());
  std::unique_ptr<OpenAiTranscriptionClient> c(new OpenAiTranscriptionClient());
  std::string base(settings::trim_white_space(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  c->url_ = base + std::string(kTranscriptionsPath);
  c->model_ = std::move(model);
  c->key_ = std::move(api_key);
  c->agent_ = std::make_unique<Agent>();
  return c;
}

OpenAiTranscriptionClient::~OpenAiTranscriptionClient() = default;

vq::Result<void, std::string> OpenAiTranscriptionClient::with_language(std::string code) {
  if (!is_valid_language_code(code)) return vq::fail("invalid language code '" + code + "'");
  language_ = std::move(code);
  return {};
}

vq::Result<std::string, std::string> OpenAiTranscriptionClient::transcribe(std::span<const float> samples) {
  const std::string shown = settings::redact_url_userinfo(url_);
  auto scrub = [&](std::string_view text) { return scrub_error_text(text, key_); };
  last_failure_ = Failure::Other;
  // A key with line breaks or other controls would break or forge request headers.
  if (key_ && key_has_unsendable_bytes(*key_)) return vq::fail(std::string(kUnsendableKey));

  FormFields fields = {{"model", model_}, {"response_format", "json"}, {"temperature", "0"}};
  if (language_) fields.emplace_back("language", *language_);
  auto body = build_multipart_body(fields, encode_wav_pcm16(samples), kOpenAiBoundary);
  if (!body.ok()) return vq::fail(scrub(shown + ": " + body.error()));

  CURL* curl = agent_->curl;
  if (curl == nullptr) return vq::fail(shown + ": could not create an HTTP handle");
  curl_easy_reset(curl);

  http::ReadState st;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  const std::string auth = key_ ? "Authorization: Bearer " + *key_ : std::string();
  if (key_) headers = curl_slist_append(headers, auth.c_str());
  const std::string content_type = "Content-Type: multipart/form-data; boundary=" + std::string(kOpenAiBoundary);
  headers = curl_slist_append(headers, content_type.c_str());
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.value().data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.value().size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http::on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  http::check_listeners(curl, url_, st);
  // Certificate and host-name checks stay on (libcurl's defaults); tests may add an authority.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (extra_ca_file_) curl_easy_setopt(curl, CURLOPT_CAINFO, extra_ca_file_->c_str());

  if (cancelled_.load()) {
    curl_slist_free_all(headers);
    last_failure_ = Failure::Cancelled;
    return vq::fail(shown + ": cancelled");
  }
  http::follow_cancel(curl, cancelled_);
  // libcurl moves on from an address that swallows its connection attempt only when its share
  // of the limit runs out, and then notices the next address's connection late; so the
  // addresses are tried here, one request each, every one with an equal share of what is left
  // of the connection limit. Through a proxy of the environment (never for this computer's
  // loopback) libcurl connects as it sees fit; a name the route found on the loopback is
  // connected to at the addresses found then.
  const auto target = connect_target(url_);
  const platform::net::Route& route = st.proxy.route();
  std::vector<std::string> addresses;
  if (target && resolve_addresses_) {
    addresses = *resolve_addresses_;
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  } else if (target && !route.proxy) {
    addresses = !route.loopback.empty() ? route.loopback : resolve_host(target->host, target->port);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto connect_until = started + connect_timeout_;
  const auto until = started + timeout_;
  CURLcode rc = CURLE_OK;
  for (std::size_t i = 0; i < std::max<std::size_t>(addresses.size(), 1); ++i) {
    curl_slist* pin = nullptr;
    if (!addresses.empty()) {
      const auto now = std::chrono::steady_clock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connect_until - now);
      if (left.count() <= 0 && i > 0) break;
      const long share = std::max<long>(1, static_cast<long>(left.count() / static_cast<long>(addresses.size() - i)));
      const long overall =
          std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()));
      pin = curl_slist_append(
          pin, (target->host + ":" + target->port + ":" + bracketed(addresses[i]) + ":" + target->port).c_str());
      curl_easy_setopt(curl, CURLOPT_CONNECT_TO, pin);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(share, overall));
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, overall);
    }
    errbuf[0] = '\0';
    rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(pin);
    // Only an attempt that sent nothing may be repeated at the next address.
    long sent = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
    if (rc == CURLE_ABORTED_BY_CALLBACK) break;
    if (!((rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) && sent == 0)) break;
  }
  curl_slist_free_all(headers);
  // A connection refused before its first byte aborts the transfer from a callback too.
  if (rc == CURLE_ABORTED_BY_CALLBACK && st.refusal.empty()) {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    last_failure_ = Failure::Cancelled;
    return vq::fail(shown + ": cancelled");
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // A body that broke off after the status came is the connection's failure, not the status's.
    last_failure_ = http::failure_kind(rc, status >= 400 ? status : 0, st);
    if (!st.refusal.empty()) return vq::fail(st.refusal);
    const std::string description = http::failure_text(curl, route, url_, rc, st, errbuf);
    // No answer at all names the address; an answer whose body broke off is described alone.
    if (status == 0) return vq::fail(scrub(shown + ": " + description));
    return vq::fail(scrub(description));
  }
  if (!text::is_valid_utf8(st.body)) return vq::fail(std::string("response body is not valid UTF-8"));

  if (status < 200 || status > 299) {
    last_failure_ = status >= 400 ? http::failure_of_status(status) : Failure::Other;
    std::string message = platform::json::service_error_message(st.body)
                              .value_or(std::string(settings::trim_white_space(st.body)));
    message = std::string(platform::utf8::cut_bytes(scrub(message), kMaxErrorMessageBytes));
    return vq::fail("HTTP " + std::to_string(status) + ": " + message);
  }

  auto parsed = platform::json::parse(st.body);
  if (!parsed.ok()) return vq::fail(scrub("bad response: " + parsed.error()));
  const nlohmann::json& j = parsed.value();
  if (j.is_object()) {
    if (auto it = j.find("text"); it != j.end() && it->is_string()) {
      last_failure_ = Failure::None;
      return clean_transcript_text(it->get<std::string>());
    }
  }
  return vq::fail("no text field in response: " + platform::utf8::excerpt(scrub(st.body)));
}

}  // namespace transcription
