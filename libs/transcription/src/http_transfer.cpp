/*
 * Supplies the steps of a libcurl transfer: the handle, the callbacks that bound the body and end
 * it on a cancel, and the sorting of a failure into a text and a kind. ReadState ties them
 * together: the reasons for stopping a transfer are recorded there, and failure_text and
 * failure_kind consult them before libcurl's own code. The same ReadState must therefore serve the
 * set-up, the transfer and the failure calls.
 */
#include "http_transfer.h"

#include <atomic>
#include <mutex>

#include "platform/curl_connections.h"
#include "platform/curl_proxy.h"
#include "transcription/whisper_client.h"

namespace transcription::http {

void ensure_curl_global() {
  static std::once_flag once;
  // If several threads build handles at once, one runs the set-up and the others wait for it.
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
  // Checked before appending, so a body of exactly kMaxResponseBytes is still accepted.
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

// libcurl keeps the address of `cancelled`, so the flag must outlive the transfer. Progress calls
// are off by default; without the first option on_progress would not run.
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

Failure failure_of_status(long status) {
  if (status >= 500 || status == 408 || status == 425 || status == 429) return Failure::ServerError;
  return Failure::Refused;
}

Failure failure_kind(CURLcode rc, long status, const ReadState& st) {
  // The recorded reasons go first: a refused connection can also end as CURLE_ABORTED_BY_CALLBACK,
  // which would read as Cancelled below.
  if (!st.refusal.empty()) return Failure::Unreachable;
  if (st.too_long) return Failure::Refused;
  if (status >= 400) return failure_of_status(status);
  switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
      return Failure::Cancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::TimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Failure::Unreachable;
    default:
      return Failure::Other;
  }
}

}  // namespace transcription::http
