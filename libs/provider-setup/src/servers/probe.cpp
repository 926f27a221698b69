// Loopback addresses and the minimal HTTP probe of a local server's port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "../http.h"
#include "platform/listeners.h"
#include "provider_setup/check.h"
#include "platform/utf8.h"
#include "provider_setup/servers.h"
#include "transcription/whisper_client.h"

namespace provider_setup::servers {

namespace {

// A decimal number of at most 65535, with an optional leading "+".
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Closes the socket on every path.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> parse_local_host_port(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::pair{std::string(authority), std::uint16_t{80}};
  auto port = parse_u16(authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair{std::string(authority.substr(0, colon)), *port};
}

bool is_loopback_host(std::string_view host) { return host == "[::1]" || host == "127.0.0.1" || host == "localhost"; }

std::optional<std::uint16_t> probe_local_http(std::uint16_t port, std::string_view path, std::string* refusal) {
  // Another account's program on the port is not asked anything: it is no server of the user's.
  if (auto why = platform::net::foreign_loopback_listener(port)) {
    if (refusal) *refusal = std::move(*why);
    return std::nullopt;
  }
  Socket s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{s.fd, POLLOUT, 0};
    int r;
    while ((r = ::poll(&p, 1, 800)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  // The port may have changed hands since the check above: the connection's far end must be the
  // user's own socket before anything is asked.
  if (auto why = platform::net::foreign_far_end(s.fd)) {
    if (refusal) *refusal = std::move(*why);
    return std::nullopt;
  }
  const int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  timeval tv{2, 0};
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  // A peer that never reads must not hold the probe either.
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::string request =
      "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }

  char buf[32];
  ssize_t got;
  while ((got = ::recv(s.fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    if (errno != ENOTCONN) return std::nullopt;
    got = 0;
  }
  // Whitespace-separated tokens of the reply's start; the second is the status.
  std::vector<std::string> tokens;
  std::string current;
  for (const auto& sc : platform::utf8::scalars(std::string_view(buf, static_cast<std::size_t>(got)),
                                                platform::utf8::Reading::Strict)) {
    if (platform::utf8::is_white_space(sc.cp)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(buf + sc.pos, sc.len);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  if (tokens.size() < 2) return std::nullopt;
  return parse_u16(tokens[1]);
}

bool llama_ready(std::uint16_t port, std::string* refusal) {
  return probe_local_http(port, "/health", refusal) == std::optional<std::uint16_t>(200);
}

bool whisper_ready(std::uint16_t port, std::string* refusal) { return probe_local_http(port, "/", refusal).has_value(); }

SpeechProbe speech_transcribes(std::uint16_t port, std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
  // Whole seconds, rounded up: a trial passes what is left of its limit.
  const auto whole = (limit.count() + 999) / 1000;
  const std::string seconds = std::to_string(whole) + (whole == 1 ? " second" : " seconds");
  const auto clip = check::test_clip_wav();
  const std::string boundary = "velquin-speech-check-7d1c4b";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"check.wav\"\r\n" +
                     "Content-Type: audio/wav\r\n\r\n";
  body.append(reinterpret_cast<const char*>(clip.data()), clip.size());
  body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n--" +
          boundary + "--\r\n";
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/inference";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = std::move(body);
  req.connect_timeout = std::chrono::milliseconds(2'000);
  req.total_timeout = limit;
  req.cancel = cancel;
  const auto got = http::fetch(req, 1 << 20);
  switch (got.result.outcome) {
    case http::Outcome::Cancelled: return {false, "the trial was cancelled"};
    case http::Outcome::Complete: break;
    default: return {false, "it did not answer a short test recording sent to /inference within " + seconds};
  }
  const long status = got.result.head.status;
  if (status != 200) {
    return {false, "it answered HTTP " + std::to_string(status) + " to a short test recording sent to /inference"};
  }
  const auto reply = nlohmann::json::parse(got.body, nullptr, false);
  if (got.too_large || !reply.is_object() || !reply.contains("text") || !reply["text"].is_string()) {
    return {false, "it answered a short test recording sent to /inference without a transcript"};
  }
  // Words, as a live session would keep them: an empty or blank text, or only whisper's marks for
  // what is no speech ("[BLANK_AUDIO]"), is a server that heard nothing, whose model cannot serve.
  if (transcription::clean_transcript_text(reply["text"].get<std::string>()).empty()) {
    return {false, "it answered, but heard nothing in the test recording", true};
  }
  return {true, ""};
}

bool kind_ready(Kind k, std::uint16_t port, std::string* refusal) {
  return k == Kind::Whisper ? whisper_ready(port, refusal) : llama_ready(port, refusal);
}

bool refuse_foreign_port(Servers& servers, Kind kind, std::uint16_t port, const std::string& url) {
  auto why = platform::net::foreign_loopback_listener(port);
  if (!why) return false;
  servers_set_status(servers, kind, {true, "failed", std::move(*why), url});
  return true;
}

}  // namespace provider_setup::servers
