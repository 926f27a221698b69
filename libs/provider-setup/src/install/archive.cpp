#include "platform/files.h"
#include "provider_setup/install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "provider_setup/catalog.h"

namespace provider_setup::install {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 262'144;
// The end of a tar: two blocks of 512 zero bytes.
constexpr la_int64_t kTarEnd = 2 * 512;

std::string quoted(std::string_view name) {
  std::string shown;
  for (unsigned char c : name) shown += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return "\"" + shown + "\"";
}

// An entry's name as the user reads it: quoted, and a very long one shortened in the middle.
std::string shown(std::string_view name) {
  constexpr std::size_t kLong = 160, kHead = 80, kTail = 60;
  if (name.size() <= kLong) return quoted(name);
  std::size_t head = kHead, tail = name.size() - kTail;
  // Cut between characters, never inside one.
  while (head > 0 && (static_cast<unsigned char>(name[head]) & 0xC0) == 0x80) --head;
  while (tail < name.size() && (static_cast<unsigned char>(name[tail]) & 0xC0) == 0x80) ++tail;
  const std::string shortened = std::string(name.substr(0, head)) + "\u2026" + std::string(name.substr(tail));
  return quoted(std::string_view(shortened));
}

InstallError unsafe_path(std::string_view name) { return InstallError::failed("Unsafe path in archive: " + shown(name)); }

InstallError special_entry(std::string_view name) {
  return InstallError::failed("The archive holds a link or device file, which Velquin does not unpack: " + shown(name));
}

// A file-system failure while unpacking names the entry, not the private folder it went to.
InstallError unpack_error(std::string_view name, const std::string& why) {
  return InstallError::failed("Velquin could not unpack " + shown(name) + ": " + why + ".");
}

// 10000 as "10,000".
std::string with_separators(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}


InstallError too_big(std::uint64_t cap) {
  return InstallError::failed("The download unpacks to more than " + format_size_in_text(cap) +
                              ", far more than a runtime needs, so Velquin stopped unpacking it.");
}

InstallError too_many_entries() {
  return InstallError::failed("The download holds more than " + with_separators(kMaxArchiveEntries) +
                              " files and folders, far more than a runtime has, so Velquin stopped unpacking it.");
}

InstallError too_deep(std::string_view name) {
  return InstallError::failed("The download nests folders more than " + std::to_string(kMaxArchiveDepth) +
                              " deep, far deeper than a runtime does, so Velquin stopped unpacking it: " + shown(name));
}

// Writes one entry's bytes, read block by block by `read` (returns bytes, 0 at the end, <0 on
// error), within what the budget has left.
InstallResult<void> write_entry(const fs::path& out, std::string_view name, bool executable, const JobContext& job,
                                UnpackBudget& budget, std::vector<char>& buf,
                                const std::function<long long(char*, std::size_t)>& read,
                                const std::function<std::string()>& read_error) {
  std::error_code ec;
  platform::files::create_private_folders(out.parent_path(), ec);
  if (ec) return vq::fail(unpack_error(name, ec.message()));
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, executable ? 0700 : 0600);
  if (fd < 0) return vq::fail(unpack_error(name, std::strerror(errno)));
  while (true) {
    if (job.cancelled()) {
      ::close(fd);
      return vq::fail(InstallError::cancelled());
    }
    long long n = read(buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return vq::fail(InstallError::failed(read_error()));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > budget.cap - budget.used) {
      ::close(fd);
      return vq::fail(too_big(budget.cap));
    }
    budget.used += static_cast<std::uint64_t>(n);
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return vq::fail(unpack_error(name, std::strerror(e)));
      }
      off += static_cast<std::size_t>(w);
    }
  }
  if (::close(fd) != 0) return vq::fail(unpack_error(name, std::strerror(errno)));
  return {};
}

// What a damaged download is called, with the reader's own words only in brackets, after what
// they mean.
std::string damaged_text(const fs::path& file, const std::string& why) {
  return "The downloaded file " + file.filename().string() + " is damaged or incomplete, so Velquin could not unpack it (" +
         why + "). Nothing was changed; try the install again later.";
}

// A gzip file is whole only when each of its members ends with the CRC-32 and the length of what
// it holds, as gzip wrote them. libarchive's reader checks neither (and stops reading once the tar
// inside has ended), so the whole file is read through zlib first, which checks both. Members may
// follow one another; after the last only zeros (padding) may come.
InstallResult<void> check_gzip_whole(const fs::path& file, const JobContext& job) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vq::fail(InstallError::failed(damaged_text(file, std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  unsigned char magic[2];
  if (::pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return {};  // not gzip
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return vq::fail(InstallError::failed(damaged_text(file, "zlib could not start")));
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&z};
  std::vector<unsigned char> in(kBlock), out(kBlock);
  bool in_member = true;  // inside a member, its end not yet read
  while (true) {
    if (job.cancelled()) return vq::fail(InstallError::cancelled());
    ssize_t got;
    while ((got = ::read(fd, in.data(), in.size())) < 0 && errno == EINTR) {
    }
    if (got < 0) return vq::fail(InstallError::failed(damaged_text(file, std::strerror(errno))));
    if (got == 0) break;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in > 0) {
      if (!in_member) {
        // Between members: another one, or padding to the end.
        if (z.next_in[0] == 0) {
          if (std::any_of(z.next_in, z.next_in + z.avail_in, [](unsigned char c) { return c != 0; })) {
            return vq::fail(InstallError::failed(damaged_text(file, "data after the end of its gzip stream")));
          }
          z.avail_in = 0;
          break;
        }
        if (z.next_in[0] != 0x1f) {
          return vq::fail(InstallError::failed(damaged_text(file, "data after the end of its gzip stream")));
        }
        if (inflateReset(&z) != Z_OK) return vq::fail(InstallError::failed(damaged_text(file, "zlib could not go on")));
        in_member = true;
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in_member = false;
      } else if (rc == Z_DATA_ERROR) {
        const std::string why = z.msg ? z.msg : "damaged gzip data";
        // zlib's words for a trailer that does not match what the member held.
        if (why == "incorrect data check") {
          return vq::fail(InstallError::failed(damaged_text(file, "its gzip checksum does not match its contents")));
        }
        if (why == "incorrect length check") {
          return vq::fail(InstallError::failed(damaged_text(file, "its gzip length does not match its contents")));
        }
        return vq::fail(InstallError::failed(damaged_text(file, "gzip: " + why)));
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return vq::fail(InstallError::failed(damaged_text(file, "gzip could not be read")));
      }
    }
  }
  // The file ended inside a member: its end (and its checks) never came.
  if (in_member) return vq::fail(InstallError::failed(damaged_text(file, "truncated gzip input")));
  return {};
}

// One reader for both kinds: zip archives (their central directory, which carries each entry's
// Unix mode) and gzip tarballs.
InstallResult<void> unpack_with_libarchive(const fs::path& file, const fs::path& dest, const JobContext& job,
                                           UnpackBudget& budget) {
  struct archive* a = archive_read_new();
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  archive_read_support_filter_gzip(a);
  archive_read_support_format_zip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  auto error_of = [a, &file](const char* fallback) {
    const char* e = archive_error_string(a);
    return damaged_text(file, e && *e ? e : fallback);
  };
  if (auto whole = check_gzip_whole(file, job); !whole) return whole;
  if (archive_read_open_filename(a, file.c_str(), kBlock) != ARCHIVE_OK) {
    return vq::fail(InstallError::failed(error_of("unreadable archive")));
  }
  struct archive_entry* entry = nullptr;
  // One block for every entry: most entries are small, and a fresh block each would cost more
  // than their bytes.
  std::vector<char> buf(kBlock);
  while (true) {
    if (job.cancelled()) return vq::fail(InstallError::cancelled());
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) {
      // A tar ends with two blocks of zeros. The reader also takes a stream that simply stops
      // between two entries, or after one zero block, for the end; but that is what a tar cut off
      // while it was written leaves (its gzip stream can still be whole). The reader consumes the
      // end blocks it finds from where the end began: both must be there.
      const bool tar = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
      if (tar && archive_filter_bytes(a, 0) - archive_read_header_position(a) < kTarEnd) {
        return vq::fail(InstallError::failed(damaged_text(file, "the archive stops without its end")));
      }
      break;
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return vq::fail(InstallError::failed(error_of("damaged archive")));
    if (++budget.entries > kMaxArchiveEntries) return vq::fail(too_many_entries());
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto rel = safe_entry_path(name);
    if (!rel) return vq::fail(unsafe_path(name));
    if (static_cast<std::size_t>(std::distance(rel->begin(), rel->end())) > kMaxArchiveDepth) {
      return vq::fail(too_deep(name));
    }
    // A zip entry whose Unix mode holds only permission bits has no type of its own: a name
    // ending in "/" is a folder, anything else a plain file.
    mode_t type = archive_entry_filetype(entry);
    const bool folder_name = name.ends_with("/") || name.ends_with("\\");
    if (type == 0) type = folder_name ? AE_IFDIR : AE_IFREG;
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      return vq::fail(special_entry(name));
    }
    const fs::path out = dest / *rel;
    if (type == AE_IFDIR || folder_name) {
      std::error_code ec;
      platform::files::create_private_folders(out, ec);
      if (ec) return vq::fail(unpack_error(name, ec.message()));
      continue;
    }
    auto written = write_entry(
        out, name, (archive_entry_perm(entry) & 0111) != 0, job, budget, buf,
        [a](char* b, std::size_t n) { return static_cast<long long>(archive_read_data(a, b, n)); },
        [error_of] { return error_of("damaged archive"); });
    if (!written) return written;
  }
  return {};
}

}  // namespace

std::optional<fs::path> safe_entry_path(std::string_view name) {
  std::string n(name);
  if (n.empty() || n.find('\0') != std::string::npos) return std::nullopt;
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  if (n.front() == '/') return std::nullopt;
  if (n.size() >= 2 && n[1] == ':') return std::nullopt;  // a drive ("C:")
  fs::path rel;
  std::size_t start = 0;
  while (start <= n.size()) {
    std::size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    std::string part = n.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") rel /= part;
    start = end + 1;
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

std::uint64_t unpack_cap(std::uint64_t download_bytes) {
  constexpr std::uint64_t kFloor = 4ULL * 1'073'741'824ULL;
  const std::uint64_t scaled = download_bytes > UINT64_MAX / 8 ? UINT64_MAX : download_bytes * 8;
  return std::max(scaled, kFloor);
}

InstallResult<void> unpack_archive(const fs::path& archive, const fs::path& destination, const JobContext& job,
                                   UnpackBudget& budget) {
  std::error_code ec;
  platform::files::create_private_folders(destination, ec);
  if (ec) return vq::fail(InstallError::failed("Velquin could not make a folder to unpack into: " + ec.message() + "."));
  return unpack_with_libarchive(archive, destination, job, budget);
}

InstallResult<void> unpack_archive(const fs::path& archive, const fs::path& destination, const JobContext& job) {
  UnpackBudget budget{unpack_cap(0)};
  return unpack_archive(archive, destination, job, budget);
}

std::optional<fs::path> find_file(const fs::path& folder, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string want = lower(name);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) {
      if (auto found = find_file(it->path(), name)) return found;
      continue;
    }
    if (lower(it->path().filename().string()) == want) return it->path();
  }
  return std::nullopt;
}

}  // namespace provider_setup::install
