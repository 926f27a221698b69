#include "http_transfer.h"

#include <atomic>
#include <mutex>

#include "platform/curl_connections.h"
#include "platform/curl_proxy.h"
#include "transcription/whisper_client.h"

namespace transcription::http {

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHandle::CurlHandle() {
  ensure_curl_global();
  curl = curl_easy_init();
}

CurlHandle::~CurlHandle() {
  if (curl) curl_easy_cleanup(curl);
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* read_state) {
  auto* st = static_cast<ReadState*>(read_state);
  const std::size_t n = size * count;
  if (st->body.size() + n > kMaxResponseBytes) {
    st->too_long = true;
    return 0;  // libcurl aborts the transfer with a write error
  }
  st->body.append(data, n);
  return n;
}

namespace {
int on_progress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}
}  // namespace

void check_listeners(CURL* curl, std::string_view url, ReadState& st) {
  st.proxy.apply(curl, url);
  platform::net::check_connections(curl, &st.refusal);
}

void follow_cancel(CURL* curl, const std::atomic<bool>& cancelled) {
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
}

std::string failure_text(CURL* curl, const platform::net::Route& route, std::string_view url, CURLcode rc,
                         const ReadState& st, const char* errbuf) {
  if (!st.refusal.empty()) return st.refusal;
  if (st.too_long) return "response body is longer than " + std::to_string(kMaxResponseBytes) + " bytes";
  return platform::net::transfer_failure(curl, route, url, rc, errbuf);
}

}  // namespace transcription::http
