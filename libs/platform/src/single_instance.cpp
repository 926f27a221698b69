#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/events.h"

namespace platform {

namespace {

constexpr const char* kTarget = "platform::single_instance";

// How long a second start keeps trying to reach a holder that has taken the lock but not yet
// opened its socket (the holder does both within moments of each other).
constexpr auto kConnectPatience = std::chrono::milliseconds(2000);

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return true;
}

// The account of the process at the other end of a connected Unix socket.
bool peer_is_own(int fd, long* uid = nullptr) {
  ucred cred{};
  socklen_t cl = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) return false;
  if (uid) *uid = static_cast<long>(cred.uid);
  return cred.uid == ::geteuid();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How long the holder waits for the rest of a signal once its connection is accepted (the
// sender writes it at once and closes).
constexpr int kSignalPatienceMs = 500;

bool well_formed_startup_id(std::string_view id) {
  if (id.empty() || id.size() > SingleInstance::kMaxStartupId) return false;
  for (unsigned char c : id) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Tells the holder to show itself: "S" and the startup id over a fresh connection. A socket
// another account opened there gets nothing, not even the signal. False when the signal was not
// delivered.
bool signal_holder(const std::filesystem::path& path, std::string_view startup_id) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(path, addr, len)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (long uid = -1; !peer_is_own(fd, &uid)) {
        diag::warn(kTarget, "the show socket belongs to another account; nothing was sent", {{"uid", uid}});
        ::close(fd);
        return false;
      }
      std::string message = "S";
      if (well_formed_startup_id(startup_id)) message += startup_id;
      std::size_t done = 0;
      while (done < message.size()) {
        const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      return done == message.size();
    }
    const int err = errno;
    ::close(fd);
    if ((err != ECONNREFUSED && err != ENOENT && err != EAGAIN) || std::chrono::steady_clock::now() >= deadline) {
      diag::warn(kTarget, "could not signal the running instance", {{"error", std::strerror(err)}});
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The signal on an accepted connection: "S" and maybe a startup id, up to the sender's close.
// Returns the id (empty when there is none or it is not well formed).
std::string read_signal(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSignalPatienceMs);
  char buf[128];
  while (got.size() <= 1 + SingleInstance::kMaxStartupId) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the sender closed: the whole signal is here
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.size() < 2 || got[0] != 'S') return {};
  const std::string_view id = std::string_view(got).substr(1);
  return well_formed_startup_id(id) ? std::string(id) : std::string();
}

}  // namespace

struct SingleInstance::Handles {
  int lock_fd = -1;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};

  ~Handles() {
    close_fd(lock_fd);
    close_fd(listen_fd);
    close_fd(stop_pipe[0]);
    close_fd(stop_pipe[1]);
  }
};

SingleInstance::SingleInstance(State state, std::unique_ptr<Handles> handles)
    : state_(state), handles_(std::move(handles)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

std::filesystem::path SingleInstance::socket_path(std::string_view name, const std::filesystem::path& runtime_dir) {
  return runtime_dir / (std::string(name) + ".Show");
}

SingleInstance SingleInstance::acquire(std::string_view name, const std::filesystem::path& runtime_dir,
                                       std::string_view startup_id) {
  if (runtime_dir.empty() || !runtime_dir.is_absolute()) return SingleInstance(State::None);
  auto h = std::make_unique<Handles>();
  const auto lock_path = runtime_dir / (std::string(name) + ".SingleInstance.lock");
  h->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (h->lock_fd < 0 && errno == ELOOP) {
    // A link where the lock belongs (left by anything): not followed, but replaced, so that the
    // starts still find one another. Two starts replacing it at once both open the one new file.
    struct stat st {};
    if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(lock_path.c_str());
    h->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (h->lock_fd < 0) {
    diag::warn(kTarget, "cannot open the instance lock", {{"path", lock_path.string()}, {"error", std::strerror(errno)}});
    return SingleInstance(State::None);
  }
  const std::filesystem::path sock = socket_path(name, runtime_dir);
  int rc;
  do {
    rc = ::flock(h->lock_fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return SingleInstance(State::None);
    std::string note(kMaxNote, '\0');
    const ssize_t n = ::pread(h->lock_fd, note.data(), note.size(), 0);
    note.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    SingleInstance found(signal_holder(sock, startup_id) ? State::Other : State::Unreached);
    found.holder_note_ = std::move(note);
    return found;
  }

  // A note an earlier holder left is not this one's.
  [[maybe_unused]] int cleared = ::ftruncate(h->lock_fd, 0);
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(sock, addr, len) || ::pipe2(h->stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return SingleInstance(State::None);
  }
  // A socket left by a holder that ended is this account's to replace (only the lock's holder
  // binds here); anything else at that name stays, and the show signals with it.
  struct stat st {};
  if (::lstat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(sock.c_str());
  h->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (h->listen_fd < 0 || ::bind(h->listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::chmod(sock.c_str(), 0600) != 0 || ::listen(h->listen_fd, 16) != 0) {
    diag::warn(kTarget, "cannot open the show socket", {{"error", std::strerror(errno)}});
    // Keep the lock so that later starts still see a running instance, as with a held mutex
    // whose event could not be created: they exit, this one runs without show signals.
    return SingleInstance(State::None, std::move(h));
  }
  return SingleInstance(State::Held, std::move(h));
}

bool SingleInstance::wait_show(std::string* startup_id) {
  if (startup_id) startup_id->clear();
  if (state_ != State::Held || !handles_) return false;
  while (true) {
    pollfd fds[2] = {{handles_->listen_fd, POLLIN, 0}, {handles_->stop_pipe[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
    // Take every pending connection: several signals at once count as one.
    bool shown = false;
    while (true) {
      int c = ::accept4(handles_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (long uid = -1; peer_is_own(c, &uid)) {
        shown = true;
        std::string id = read_signal(c);
        if (startup_id && !id.empty()) *startup_id = std::move(id);
      } else {
        diag::warn(kTarget, "ignored a show signal from another account", {{"uid", uid}});
      }
      ::close(c);
    }
    if (shown) return true;
  }
}

void SingleInstance::set_note(std::string_view note) {
  if (state_ != State::Held || !handles_ || handles_->lock_fd < 0) return;
  note = note.substr(0, kMaxNote);
  // Written over the one before, then cut to its length.
  if (::pwrite(handles_->lock_fd, note.data(), note.size(), 0) == static_cast<ssize_t>(note.size())) {
    [[maybe_unused]] int rc = ::ftruncate(handles_->lock_fd, static_cast<off_t>(note.size()));
  }
}

void SingleInstance::stop() {
  if (!handles_ || handles_->stop_pipe[1] < 0) return;
  const char byte = 'x';
  [[maybe_unused]] ssize_t n = ::write(handles_->stop_pipe[1], &byte, 1);
}

}  // namespace platform
