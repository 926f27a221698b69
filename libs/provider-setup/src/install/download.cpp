/*
 * Fetches a file over HTTP into a hidden temporary sibling of its destination and renames it into
 * place only after its size and digest pass, so the destination holds either its old content or
 * the complete new one. download_verified drives it: it sweeps leftovers, then makes one request
 * per redirect hop, checking every address against the host list first. The head callback decides
 * whether a body is wanted and opens the temporary file; the body callback enforces limits, hashes
 * and writes. Both report their own failures through a shared local error that is read once the
 * transfer returns.
 */
#include "platform/files.h"
#include "provider_setup/install/download.h"
#include "platform/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "../http.h"
#include "provider_setup/catalog.h"
#include "provider_setup/hardware.h"
#include "provider_setup/url.h"
#include "sha256.h"

namespace provider_setup::install {

namespace fs = std::filesystem;

namespace {

// Counts the first request too: five redirects are followed, and a redirect answered to the sixth
// request ends the download.
constexpr int kMaxRequests = 6;
constexpr std::size_t kHashBlock = 1'048'576;
// For an expected 80 MiB, a body without a length may reach 80 + 10 + 1 = 91 MiB.
constexpr std::uint64_t kNoLengthMargin = 1'048'576;  // beyond the expected size, plus an eighth of it
constexpr std::uint64_t kSpaceCheckEvery = 8ULL * 1'048'576;

// Compared for equality with the parsed host, so a subdomain of an entry does not pass unless it
// is listed itself.
const std::array<const char*, 9> kHttpsHosts = {
    "github.com",
    "api.github.com",
    "objects.githubusercontent.com",
    "github-releases.githubusercontent.com",
    "release-assets.githubusercontent.com",
    "ollama.com",
    "huggingface.co",
    "cdn-lfs.huggingface.co",
    "cdn-lfs-us-1.huggingface.co",
};
// The leading dot matters: it makes the suffix match whole labels, so "x.hf.co" passes and
// "nothf.co" does not.
constexpr std::string_view kHfShortDomain = ".hf.co";

using platform::utf8::lower_ascii;

std::string os_error(const fs::path& p, int err) { return p.string() + ": " + std::strerror(err); }

// A temporary sibling of the destination that only this download writes.
struct TempFile {
  fs::path path;
  int fd = -1;
  // Every early return and every redirect hop leaves the scope of this object, so a partial file
  // goes away without cleanup code at each exit.
  ~TempFile() { discard(); }
  void discard() {
    // Closing also gives up the lock taken in open_temp.
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
};

// Starting a download and sweeping away what a killed one left behind never overlap here.
std::mutex& temp_files_mutex() {
  // Needed because a new temporary file exists for a moment before it is locked; a sweep on
  // another thread in that gap would see it as abandoned.
  static std::mutex m;
  return m;
}

// The destination's name without its last extension: temporary files are "." + stem +
// "-XXXXXX.part" beside it.
std::string temp_stem(const fs::path& destination) {
  // "tool.tar.gz" gives "tool.tar", while ".tool" stays whole because its only dot is the first
  // character. The sweep and open_temp must both use this stem, or leftovers would not be found.
  std::string stem = destination.filename().string();
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  return stem;
}

// Fills `t` only on success, so after a failure its destructor has nothing to close or delete.
vq::Result<void, std::string> open_temp(const fs::path& destination, TempFile& t) {
  std::string templ = (destination.parent_path() / ("." + temp_stem(destination) + "-XXXXXX.part")).string();
  // mkstemps writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  std::lock_guard lock(temp_files_mutex());
  // The 5 is the length of ".part", which tells mkstemps where the six X's end.
  int fd = ::mkstemps(buf.data(), 5);
  if (fd < 0) return vq::fail(os_error(templ, errno));
  // Held while the download runs, so no sweep (of this process or another) takes it for a
  // leftover.
  ::flock(fd, LOCK_EX | LOCK_NB);
  ::fchmod(fd, 0600);
  t.fd = fd;
  t.path = buf.data();
  return {};
}

// Temporary files of this destination that a killed download left: nobody holds their lock.
void remove_stale_temps(const fs::path& destination) {
  const std::string prefix = "." + temp_stem(destination) + "-";
  std::lock_guard lock(temp_files_mutex());
  DIR* d = ::opendir(destination.parent_path().c_str());
  if (!d) return;
  std::vector<fs::path> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // The exact length (six random characters plus ".part") keeps other destinations' files out:
    // for "a.zip" the prefix is ".a-" and a match has 14 characters, while a temporary file of
    // "a-b.zip" also starts with ".a-" but has 16.
    if (name.size() != prefix.size() + 6 + 5 || !name.starts_with(prefix) || !name.ends_with(".part")) continue;
    const fs::path p = destination.parent_path() / std::string(name);
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a pipe
    // that happens to bear such a name.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // flock belongs to the open file, not the process, so a lock held by a download in this same
    // process also makes this attempt fail and spares its file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(p);
    ::close(fd);
  }
  ::closedir(d);
  // Deleted only after the listing is finished, so the folder does not change while readdir walks
  // it.
  for (const auto& p : stale) ::unlink(p.c_str());
}

vq::Result<void, std::string> write_all(int fd, const fs::path& p, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vq::fail(os_error(p, errno));
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

vq::Result<std::string, std::string> hash_fd(int fd, const fs::path& p) {
  Sha256 sha;
  std::vector<char> buf(kHashBlock);
  // pread with its own offset starts at the first byte wherever writing left the file position, so
  // a file just written can be hashed without seeking.
  off_t at = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vq::fail(os_error(p, errno));
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  return sha.hex();
}

// "+123" and "123" are lengths; anything else is none.
std::optional<std::uint64_t> parse_length(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Nineteen digits are at most 9,999,999,999,999,999,999, which fits in 64 bits, so the loop
  // below cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Makes a rename in this folder durable. Errors are ignored because the file is already in place
// by then.
void sync_folder(const fs::path& folder) {
  int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

}  // namespace

// Works by plain cutting, without validation: what follows the scheme, say "user@Host:8080/a",
// loses its path, then its user part, then its port, and becomes "host". The download uses it only
// to name a host in an error when parse_url gives nothing.
std::optional<std::string> extract_host(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.find('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    bool digits = true;
    for (std::size_t i = colon + 1; i < rest.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(rest[i]));
    // Only an all-digit tail counts as a port. In "[::1]" the text after the last colon is "1]",
    // so the address stays whole.
    if (digits) rest.resize(colon);
  }
  return lower_ascii(rest);
}

// The scheme must be written in lower case, and an address with user information is refused, since
// such a part can make it look like another host. HTTPS is limited to the listed hosts and the
// short domain.
bool asset_host_allowed(const std::string& url) {
  if (url.size() < 7) return false;
  const bool https = url.rfind("https://", 0) == 0;
  const bool http = url.rfind("http://", 0) == 0;
  if (!https && !http) return false;
  auto p = parse_url(url);
  if (!p || p->has_user_info) return false;
  if (https) {
    if (p->scheme != "https") return false;
    for (const char* h : kHttpsHosts) {
      if (p->host == h) return true;
    }
    return p->host.size() > kHfShortDomain.size() &&
           p->host.compare(p->host.size() - kHfShortDomain.size(), kHfShortDomain.size(), kHfShortDomain) == 0;
  }
  // Unencrypted HTTP is accepted only for this machine itself, on any port.
  return p->scheme == "http" && (p->host == "127.0.0.1" || p->host == "localhost");
}

bool digests_equal(const std::string& a, const std::string& b) {
  // Hex digits may differ in case between a published digest and a computed one.
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

vq::Result<std::string, std::string> sha256_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vq::fail(os_error(path, errno));
  auto h = hash_fd(fd, path);
  ::close(fd);
  return h;
}

DownloadOptions default_download_options() {
  DownloadOptions o;
  o.free_space = [](const fs::path& p) { return free_disk_bytes(p); };
  return o;
}

InstallResult<std::uint64_t> download_verified(const std::string& url, const fs::path& destination,
                                               const std::optional<std::string>& sha256, const JobContext& job) {
  return download_verified(url, destination, sha256, job, default_download_options());
}

InstallResult<std::uint64_t> download_verified(const std::string& url, const fs::path& destination,
                                               const std::optional<std::string>& sha256, const JobContext& job,
                                               const DownloadOptions& options) {
  const fs::path folder = destination.parent_path();
  // A bare "file.zip" has no parent folder and "dir/" has no file name; both are refused, as the
  // temporary file needs a folder and a stem.
  if (folder.empty() || destination.filename().empty()) return vq::fail(InstallError::failed("bad destination"));
  std::error_code ec;
  platform::files::create_private_folders(folder, ec);
  if (ec) return vq::fail(InstallError::failed(folder.string() + ": " + ec.message()));
  remove_stale_temps(destination);

  auto free_space = [&]() -> std::optional<std::uint64_t> {
    // No answer means the space is unknown, and the checks below then let the download go on.
    return options.free_space ? options.free_space(folder) : std::nullopt;
  };

  std::string current = url;
  for (int request = 1;; ++request) {
    if (!asset_host_allowed(current)) {
      auto parsed = parse_url(current);
      std::string host = parsed ? parsed->host : extract_host(current).value_or("");
      return vq::fail(InstallError::failed("Refusing to download from an unapproved address (" + host + ")."));
    }
    if (job.cancelled()) return vq::fail(InstallError::cancelled());

    // Declared inside the loop, so each hop starts with fresh counters, hash and file.
    TempFile temp;
    Sha256 running;
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    std::uint64_t next_space_check = kSpaceCheckEvery;
    std::optional<std::string> local_error;  // set by the callbacks; ends the transfer

    // max_redirects stays 0, so the client hands redirects back and each new address passes the
    // host check at the top of the loop.
    http::Request req;
    req.url = current;
    req.connect_timeout = options.connect_timeout;
    req.total_timeout = options.total_timeout;
    req.low_speed_bytes = options.stall_bytes_per_second;
    req.low_speed_time = options.stall_time;
    req.cancel = job.cancel.get();

    auto on_head = [&](const http::Head& head) {
      if (head.status != 200) return false;  // redirects and errors: nothing is written
      announced = parse_length(head.header("content-length"));
      if (announced && !printable(*head.header("content-length"))) announced.reset();
      // A file larger than the one published is not the published file: nothing is written.
      if (announced && options.expected_size && *announced > *options.expected_size) {
        local_error = "The download server announced " + format_size_in_text(*announced) + " instead of the expected " +
                      format_size_in_text(*options.expected_size) + ", so the download was not started.";
        return false;
      }
      // A length of zero is treated like a missing one, which puts the body under the limits for
      // unknown lengths.
      if (announced && *announced > 0) {
        if (auto free = free_space(); free && *free < *announced + kDiskMargin) {
          // What is needed is what the check asks for: the file and the room kept free beside it.
          local_error = "Not enough free disk space: " + format_size(*announced + kDiskMargin) + " needed, " +
                        format_size(*free) + " free.";
          return false;
        }
        job.handle->set_total(*announced);
      } else {
        announced.reset();
      }
      if (auto opened = open_temp(destination, temp); !opened) {
        local_error = opened.error();
        return false;
      }
      return true;
    };
    auto on_body = [&](std::string_view bytes) {
      // Checked before writing: with 100 bytes announced and 90 received, a piece of 16 is refused
      // whole.
      if (announced && received + bytes.size() > *announced) {
        local_error = "The download server sent more than the " + std::to_string(*announced) + " bytes it announced.";
        return false;
      }
      if (!announced) {
        // A body without a length may not run past what the file should be, nor fill the disk.
        if (options.expected_size && received + bytes.size() > *options.expected_size + *options.expected_size / 8 + kNoLengthMargin) {
          local_error = "The download server sent more than the expected " + format_size_in_text(*options.expected_size) +
                        ", so the download was stopped.";
          return false;
        }
        // Asks for the free space as the total passes 8 MiB, 16 MiB and so on, rather than for
        // each piece.
        if (received + bytes.size() >= next_space_check) {
          next_space_check += kSpaceCheckEvery;
          if (auto free = free_space(); free && *free < kDiskMargin) {
            local_error = "Not enough free disk space: only " + format_size(*free) + " free.";
            return false;
          }
        }
      }
      running.update(bytes);
      if (auto w = write_all(temp.fd, temp.path, bytes); !w) {
        local_error = w.error();
        return false;
      }
      received += bytes.size();
      job.handle->add_done(bytes.size());
      return true;
    };

    http::Result r = http::perform(req, on_head, on_body);
    if (r.outcome == http::Outcome::Cancelled) return vq::fail(InstallError::cancelled());
    // Comes before the outcome is looked at, because a callback that stopped the transfer knows
    // the real reason.
    if (local_error) return vq::fail(InstallError::failed(*local_error));
    if (!r.head_done) return vq::fail(InstallError::failed("Download failed: " + r.error));

    // The status is judged before the outcome, since on_head itself stops every answer other than
    // 200.
    const long status = r.head.status;
    if (status >= 300 && status <= 399) {
      auto location = r.head.header("location");
      std::optional<std::string> next;
      // Resolved against the address just requested, so a relative location works on later hops
      // too.
      if (location && !location->empty() && printable(*location)) next = resolve_location(current, *location);
      if (!next) return vq::fail(InstallError::failed("Redirect without a location"));
      if (request >= kMaxRequests) return vq::fail(InstallError::failed("Too many redirects."));
      current = *next;
      continue;
    }
    if (status != 200) {
      return vq::fail(InstallError::failed("The download server answered HTTP " + std::to_string(status) + "."));
    }
    if (r.outcome == http::Outcome::Stalled) {
      return vq::fail(InstallError::failed("The connection broke: the server stopped sending data."));
    }
    // A known shortfall gets the message with byte counts, such as 40 of 100, instead of the
    // client's general error.
    const bool short_body = announced && received != *announced;
    if (r.outcome != http::Outcome::Complete && !short_body) {
      return vq::fail(InstallError::failed("The connection broke: " + r.error));
    }
    if (job.cancelled()) return vq::fail(InstallError::cancelled());

    if (short_body) {
      return vq::fail(InstallError::failed("The download was cut short (" + std::to_string(received) + " of " +
                                           std::to_string(*announced) + " bytes)."));
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(temp.fd) != 0) return vq::fail(InstallError::failed(os_error(temp.path, errno)));
    // The digest of the bytes as they lie in the file, which only this download wrote.
    auto on_disk = hash_fd(temp.fd, temp.path);
    if (!on_disk) return vq::fail(InstallError::failed(on_disk.error()));
    // Two comparisons: the file against the published digest, and the file against the hash of the
    // bytes as they arrived. Without a published digest neither is made.
    if (sha256 && (!digests_equal(*on_disk, *sha256) || running.hex() != *on_disk)) {
      return vq::fail(
          InstallError::failed("The downloaded file does not match its published checksum, so it was discarded."));
    }
    ::close(temp.fd);
    // Keeps the destructor from closing a descriptor number that may by then belong to another
    // file.
    temp.fd = -1;
    // rename() replaces the old file atomically: it stays intact until this point.
    if (::rename(temp.path.c_str(), destination.c_str()) != 0) {
      return vq::fail(InstallError::failed(os_error(destination, errno)));
    }
    // The temporary name no longer exists, so the destructor must not try to delete it.
    temp.path.clear();
    sync_folder(folder);
    return received;
  }
}

}  // namespace provider_setup::install
