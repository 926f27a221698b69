#include "provider_setup/install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace provider_setup::install {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 262'144;

std::string quoted(std::string_view name) {
  std::string shown;
  for (unsigned char c : name) shown += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return "\"" + shown + "\"";
}

InstallError unsafe_path(std::string_view name) { return InstallError::failed("Unsafe path in archive: " + quoted(name)); }

InstallError special_entry(std::string_view name) {
  return InstallError::failed("The archive holds a link or device file, which Velquin does not unpack: " + quoted(name));
}

std::string os_error(const fs::path& p, int err) { return p.string() + ": " + std::strerror(err); }


// Writes one entry's bytes, read block by block by `read` (returns bytes, 0 at the end, <0 on error).
InstallResult<void> write_entry(const fs::path& out, bool executable, const JobContext& job,
                                const std::function<long long(char*, std::size_t)>& read,
                                const std::function<std::string()>& read_error) {
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  if (ec) return vq::fail(InstallError::failed(out.parent_path().string() + ": " + ec.message()));
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return vq::fail(InstallError::failed(os_error(out, errno)));
  std::vector<char> buf(kBlock);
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
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return vq::fail(InstallError::failed(os_error(out, e)));
      }
      off += static_cast<std::size_t>(w);
    }
  }
  if (::close(fd) != 0) return vq::fail(InstallError::failed(os_error(out, errno)));
  return {};
}

InstallResult<void> unpack_zip(const fs::path& archive, const fs::path& dest, const JobContext& job) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return vq::fail(InstallError::failed(text));
  }
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{z};
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (job.cancelled()) return vq::fail(InstallError::cancelled());
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) return vq::fail(InstallError::failed(zip_strerror(z)));
    std::string name = raw;
    auto rel = safe_entry_path(name);
    if (!rel) return vq::fail(unsafe_path(name));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    const mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    const bool folder = name.ends_with("/") || name.ends_with("\\") || S_ISDIR(mode);
    if (mode != 0 && !S_ISREG(mode) && !S_ISDIR(mode)) return vq::fail(special_entry(name));
    const fs::path out = dest / *rel;
    if (folder) {
      std::error_code ec;
      fs::create_directories(out, ec);
      if (ec) return vq::fail(InstallError::failed(out.string() + ": " + ec.message()));
      continue;
    }
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) return vq::fail(InstallError::failed(zip_strerror(z)));
    auto written = write_entry(
        out, (mode & 0111) != 0, job,
        [f](char* b, std::size_t n) { return static_cast<long long>(zip_fread(f, b, n)); },
        [f] { return std::string(zip_file_strerror(f)); });
    zip_fclose(f);
    if (!written) return written;
  }
  return {};
}

InstallResult<void> unpack_tar(const fs::path& file, const fs::path& dest, const JobContext& job) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_read_open_filename(a, file.c_str(), kBlock) != ARCHIVE_OK) {
    return vq::fail(InstallError::failed(archive_error_string(a) ? archive_error_string(a) : "unreadable archive"));
  }
  struct archive_entry* entry = nullptr;
  while (true) {
    if (job.cancelled()) return vq::fail(InstallError::cancelled());
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return vq::fail(InstallError::failed(archive_error_string(a) ? archive_error_string(a) : "damaged archive"));
    }
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto rel = safe_entry_path(name);
    if (!rel) return vq::fail(unsafe_path(name));
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      return vq::fail(special_entry(name));
    }
    const fs::path out = dest / *rel;
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(out, ec);
      if (ec) return vq::fail(InstallError::failed(out.string() + ": " + ec.message()));
      continue;
    }
    auto written = write_entry(
        out, (archive_entry_perm(entry) & 0111) != 0, job,
        [a](char* b, std::size_t n) { return static_cast<long long>(archive_read_data(a, b, n)); },
        [a] { return std::string(archive_error_string(a) ? archive_error_string(a) : "damaged archive"); });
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

InstallResult<void> unpack_archive(const fs::path& archive, const fs::path& destination, const JobContext& job) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return vq::fail(InstallError::failed(destination.string() + ": " + ec.message()));
  const std::string name = archive.filename().string();
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return unpack_tar(archive, destination, job);
  return unpack_zip(archive, destination, job);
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
