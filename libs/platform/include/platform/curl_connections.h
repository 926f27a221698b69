// The checks every libcurl transfer of Velquin makes on its connections, set in one place: a
// socket is opened only where no other account's program listens, and once connected, before
// the first byte, the connection's far end must be the user's own socket when it is on this
// computer (another account can take a free port between the first check and the connection).
// A refused connection sends nothing and leaves its text in `*refusal`; the transfer then fails
// (CURLE_COULDNT_CONNECT or CURLE_ABORTED_BY_CALLBACK) and the caller shows that text.
// Header-only: the libraries that use libcurl include it; the platform library does not link it.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "platform/listeners.h"
#include "platform/proxy.h"

namespace platform::net {

namespace curl_detail {

inline curl_socket_t open_socket(void* refusal, curlsocktype, curl_sockaddr* a) {
  return open_socket_checked(a->family, a->socktype, a->protocol, &a->addr, a->addrlen,
                             static_cast<std::string*>(refusal));
}

// libcurl calls this once the connection is made (or an idle one is taken again), before the
// request is sent.
// A proxy the environment names is its choice, whoever runs it (as when the socket was opened).
inline bool is_named_proxy(const char* ip, int port) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  if (inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    return is_environment_proxy(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  if (inet_pton(AF_INET6, ip, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    return is_environment_proxy(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return false;
}

inline int before_first_byte(void* refusal, char* far_ip, char* near_ip, int far_port, int near_port) {
  if (!far_ip || !near_ip) return CURL_PREREQFUNC_OK;
  if (is_named_proxy(far_ip, far_port)) return CURL_PREREQFUNC_OK;
  auto why = foreign_far_end(far_ip, far_port, near_ip, near_port);
  if (!why) return CURL_PREREQFUNC_OK;
  if (refusal) *static_cast<std::string*>(refusal) = std::move(*why);
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace curl_detail

// Sets both checks on `curl`; `refusal` must outlive the transfer.
inline void check_connections(CURL* curl, std::string* refusal) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &curl_detail::open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, refusal);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &curl_detail::before_first_byte);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, refusal);
}

}  // namespace platform::net
