// The libcurl pieces of the HTTP recognisers (whisper.cpp server, OpenAI-style): the one-time
// library set-up, a handle kept across requests, the answer read within its bound, a cancel seen
// at libcurl's progress calls and the text of a failed transfer.
#pragma once

#include <string_view>

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/curl_proxy.h"

#include "transcription/transcriber.h"

namespace transcription::http {

void ensure_curl_global();

// One libcurl handle kept across calls so idle connections can be reused.
struct CurlHandle {
  CURL* curl = nullptr;
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

// The answer's body, refused once it grows past kMaxResponseBytes.
struct ReadState {
  std::string body;
  bool too_long = false;
  std::string refusal;  // why nothing was sent on a connection (another account's port), when so
  platform::net::ProxyRules proxy;  // the transfer's route
};

// The rules every transfer's connections take: this computer's loopback (by address or by a name
// found there) never through a proxy, and the check of whose socket a connection reaches (a
// refused one leaves its text in `st.refusal`). `url` is the transfer's.
void check_listeners(CURL* curl, std::string_view url, ReadState& st);

// CURLOPT_WRITEFUNCTION for a ReadState.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* read_state);
// Has the transfer end at libcurl's next progress call (about once a second at the slowest)
// once `cancelled` is set from another thread: it then fails with CURLE_ABORTED_BY_CALLBACK.
void follow_cancel(CURL* curl, const std::atomic<bool>& cancelled);

// What went wrong in a transfer to `url` that ended with `rc` (not CURLE_OK): a refused connection,
// the too-long answer, else what happened in the user's words (a proxy's failure named as such).
std::string failure_text(CURL* curl, const platform::net::Route& route, std::string_view url, CURLcode rc,
                         const ReadState& st, const char* errbuf);

// The kind of a transfer's failure: `rc` as libcurl ended it, `status` the HTTP status when one
// came (0 otherwise). A status of 408, 425, 429 or 5xx and a connection that could not be made,
// broke off or timed out are worth another try; another status, an answer too long to read or a
// refusal to reach another account's port are not. (A refused port is the user's server gone and
// another program in its place: their server may come back, so it counts as not reached.)
Failure failure_kind(CURLcode rc, long status, const ReadState& st);
// The kind of an HTTP status the server answered with (400 and above).
Failure failure_of_status(long status);

}  // namespace transcription::http
