#include "provider_setup/install/runtime.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>

#include "provider_setup/install/archive.h"
#include "provider_setup/runtimes.h"

namespace provider_setup::install {

namespace fs = std::filesystem;

namespace {

struct ZipRuntime {
  const char* folder;   // under the runtimes folder
  const char* program;  // the server program
};

std::optional<ZipRuntime> zip_runtime(const std::string& id) {
  if (id == "llamacpp") return ZipRuntime{"llama", "llama-server"};
  if (id == "whisper-cpp") return ZipRuntime{"whisper", "whisper-server"};
  return std::nullopt;
}

std::string random_suffix() {
  std::random_device rd;
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s.push_back(digits[rd() % 36]);
  return s;
}

constexpr std::string_view kStagingPrefix = ".staging-";

// Making a staging folder and sweeping away the ones a killed install left never overlap here.
std::mutex& staging_mutex() {
  static std::mutex m;
  return m;
}

// A private folder in the runtimes folder, removed with everything in it when it goes. Its
// ".lock" file stays locked while it is in use, so a sweep of another install (in this process
// or another) leaves it alone.
struct Staging {
  fs::path path;
  int lock_fd = -1;
  ~Staging() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

// Staging folders in `root` that nobody holds: what a killed install left behind.
void remove_stale_staging_locked(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (!name.starts_with(kStagingPrefix) || !it->is_directory(e2) || it->is_symlink(e2)) continue;
    const int fd = ::open((it->path() / ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool free = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove_all(p, ec);
}

InstallResult<Staging*> make_staging(const fs::path& root, Staging& s) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return vq::fail(InstallError::failed(root.string() + ": " + ec.message()));
  std::lock_guard lock(staging_mutex());
  remove_stale_staging_locked(root);
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path p = root / (std::string(kStagingPrefix) + random_suffix());
    if (::mkdir(p.c_str(), 0700) == 0) {
      s.path = p;
      s.lock_fd = ::open((p / ".lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (s.lock_fd >= 0) ::flock(s.lock_fd, LOCK_EX | LOCK_NB);
      return &s;
    }
    if (errno != EEXIST) return vq::fail(InstallError::failed(p.string() + ": " + std::strerror(errno)));
  }
  return vq::fail(InstallError::failed("could not create a staging folder in " + root.string()));
}

// Puts `fresh` where `target` is: exchanged atomically when there is an old one (which then lies
// at `fresh` and goes with the staging folder), renamed when there is none.
vq::Result<void, std::string> swap_in(const fs::path& fresh, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return vq::fail(target.parent_path().string() + ": " + ec.message());
  if (::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno == ENOENT && !fs::exists(fs::symlink_status(target, ec))) {
    if (::rename(fresh.c_str(), target.c_str()) == 0) return {};
  }
  return vq::fail(target.string() + ": " + std::strerror(errno));
}

void make_executable(const fs::path& p) { ::chmod(p.c_str(), 0755); }

std::string closing(const Plan& plan) { return plan.title + " " + plan.version + " is ready."; }

}  // namespace

RuntimeLookups server_lookups() {
  return {runtimes::find_llama_server, runtimes::find_whisper_server};
}

InstallResult<std::vector<fs::path>> download_assets(const Plan& plan, const fs::path& folder, const JobContext& job,
                                                     const DownloadOptions& options) {
  job.handle->set_total(plan.total_bytes);
  std::vector<fs::path> paths;
  for (const auto& asset : plan.assets) {
    job.handle->set_phase("Downloading " + asset.name);
    auto name = fs::path(asset.name).filename();
    if (name.empty() || name != fs::path(asset.name) || asset.name == "." || asset.name == "..") {
      return vq::fail(InstallError::failed("bad destination"));
    }
    DownloadOptions o = options;
    if (asset.size > 0) o.expected_size = asset.size;
    auto got = download_verified(asset.url, folder / name, asset.sha256, job, o);
    if (!got) return vq::fail(got.error());
    paths.push_back(folder / name);
  }
  return paths;
}

InstallResult<std::string> install_zip_runtime(const Plan& plan, const fs::path& runtimes_root, const JobContext& job,
                                               const DownloadOptions& options, const RuntimeLookups& lookups) {
  auto rt = zip_runtime(plan.runtime);
  if (!rt) return vq::fail(InstallError::failed(plan.runtime + " is not a zip runtime"));
  if (plan.assets.empty()) return vq::fail(InstallError::failed("The install plan names no file to download."));

  Staging staging;
  if (auto s = make_staging(runtimes_root, staging); !s) return vq::fail(s.error());
  // Archives and unpacked files both live in the staging folder: whatever happens, it goes.
  auto archives = download_assets(plan, staging.path / "downloads", job, options);
  if (!archives) return vq::fail(archives.error());

  job.handle->set_phase("Unpacking");
  const fs::path unpacked = staging.path / "unpacked";
  UnpackBudget budget{unpack_cap(plan.total_bytes)};
  for (const auto& a : *archives) {
    if (auto u = unpack_archive(a, unpacked, job, budget); !u) return vq::fail(u.error());
  }
  if (job.cancelled()) return vq::fail(InstallError::cancelled());

  auto program = find_file(unpacked, rt->program);
  if (!program) {
    return vq::fail(InstallError::failed(std::string("The download unpacked, but ") + rt->program +
                                         " was not inside it."));
  }
  // The folder that holds the program (with its libraries beside it) becomes "bin", where the
  // server start looks for it.
  const fs::path staged_root = staging.path / "root";
  const fs::path staged_bin = staged_root / rt->folder / "bin";
  std::error_code ec;
  fs::create_directories(staged_bin.parent_path(), ec);
  if (ec) return vq::fail(InstallError::failed(staged_bin.parent_path().string() + ": " + ec.message()));
  fs::rename(program->parent_path(), staged_bin, ec);
  if (ec) return vq::fail(InstallError::failed(staged_bin.string() + ": " + ec.message()));
  // The program's name is matched ignoring letter case; the server start looks for it by its
  // exact name.
  if (const fs::path found = staged_bin / program->filename(); found.filename() != rt->program) {
    fs::rename(found, staged_bin / rt->program, ec);
    if (ec) return vq::fail(InstallError::failed((staged_bin / rt->program).string() + ": " + ec.message()));
  }
  const ProgramLookup& lookup = plan.runtime == "llamacpp" ? lookups.llama_server : lookups.whisper_server;
  auto found = lookup ? lookup({staged_root}) : std::nullopt;
  if (!found) {
    return vq::fail(InstallError::failed(std::string("The download unpacked, but ") + rt->program +
                                         " was not inside it."));
  }
  make_executable(*found);

  if (job.cancelled()) return vq::fail(InstallError::cancelled());
  if (auto s = swap_in(staged_bin, runtimes_root / rt->folder / "bin"); !s) {
    return vq::fail(InstallError::failed(s.error()));
  }
  return closing(plan);
}

InstallResult<std::string> install_ollama(const Plan& plan, const fs::path& install_dir, const JobContext& job,
                                          const DownloadOptions& options) {
  if (plan.assets.empty()) return vq::fail(InstallError::failed("The install plan names no file to download."));
  if (install_dir.empty() || !install_dir.has_parent_path()) return vq::fail(InstallError::failed("bad destination"));
  Staging staging;
  // Beside the target, on the same volume, so the swap is a rename.
  if (auto s = make_staging(install_dir.parent_path(), staging); !s) return vq::fail(s.error());
  auto archives = download_assets(plan, staging.path / "downloads", job, options);
  if (!archives) return vq::fail(archives.error());
  job.handle->set_phase("Unpacking");
  const fs::path unpacked = staging.path / "ollama";
  UnpackBudget budget{unpack_cap(plan.total_bytes)};
  for (const auto& a : *archives) {
    if (auto u = unpack_archive(a, unpacked, job, budget); !u) return vq::fail(u.error());
  }
  if (job.cancelled()) return vq::fail(InstallError::cancelled());
  // The program finds its libraries in "../lib/ollama": the whole tree is kept as it is.
  std::error_code ec;
  const fs::path program = unpacked / "bin" / "ollama";
  if (!fs::is_regular_file(fs::symlink_status(program, ec))) {
    return vq::fail(InstallError::failed("The download unpacked, but ollama was not inside it."));
  }
  make_executable(program);
  if (auto s = swap_in(unpacked, install_dir); !s) return vq::fail(InstallError::failed(s.error()));
  return std::string("Ollama is installed.");
}

namespace {

// Whether two paths name one file (links followed); false when either cannot be reached.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A fresh name beside `target` for the link being made.
fs::path link_beside(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "-link-" + random_suffix());
}

}  // namespace

vq::Result<std::string, std::string> use_existing_whisper_server(const fs::path& program, const fs::path& runtimes_root,
                                                                 const std::vector<fs::path>& search_roots,
                                                                 const RuntimeLookups& lookups) {
  std::error_code ec;
  if (!program.is_absolute()) return vq::fail(std::string("Give the full path of the whisper-server program."));
  const fs::path real = fs::canonical(program, ec);
  if (ec || !fs::is_regular_file(real, ec)) return vq::fail(program.string() + " is not a program file.");
  if (::access(real.c_str(), X_OK) != 0) return vq::fail(program.string() + " is not executable.");
  if (!lookups.whisper_server) return vq::fail(std::string("whisper-server could not be placed where Velquin looks for it."));
  const std::string ready = "whisper.cpp server at " + real.string() + " is ready.";
  // The program the server start would run now, and whether it is this one.
  auto started = [&]() { return lookups.whisper_server(search_roots); };
  auto runs_this = [&]() {
    const auto found = started();
    return found && same_file(*found, real);
  };
  // Already where the server start looks (placed there by hand, or linked before): nothing to do.
  if (runs_this()) return ready;

  // Only a link of Velquin's making goes in, and only where there is nothing or a link: the
  // user's own files in that folder are never touched.
  const fs::path target = runtimes::whisper_server_path(runtimes_root);
  const fs::file_status before = fs::symlink_status(target, ec);
  const bool had_link = fs::is_symlink(before);
  if (fs::exists(before) && !had_link) {
    return vq::fail("There is already a whisper-server program at " + target.string() +
                    ", and Velquin starts that one. Move it away, or give its path instead.");
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) return vq::fail(target.parent_path().string() + ": " + ec.message());
  const fs::path fresh = link_beside(target);
  // A link keeps the program beside the libraries it was built with.
  fs::create_symlink(real, fresh, ec);
  if (ec) return vq::fail(target.string() + ": " + ec.message());
  // In place atomically: a link that was there is exchanged (and kept until the new one is
  // known to work); with nothing there, nothing that appears meanwhile is replaced.
  const unsigned flags = had_link ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    if (err == EEXIST || err == ENOENT) {
      return vq::fail("Something changed at " + target.string() + " meanwhile; nothing was replaced. Try again.");
    }
    return vq::fail(target.string() + ": " + std::strerror(err));
  }
  // With an exchange, `fresh` now holds what was there: it must be the link seen before.
  if (had_link && !fs::is_symlink(fs::symlink_status(fresh, ec))) {
    ::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
    ::unlink(fresh.c_str());
    return vq::fail("Something changed at " + target.string() + " meanwhile; nothing was replaced. Try again.");
  }
  if (runs_this()) {
    if (had_link) ::unlink(fresh.c_str());
    return ready;
  }
  // Another program comes first for the server start (an earlier search folder, or the
  // "Release" folder): the link is taken out again and the old one, if any, put back.
  const auto first = started();
  if (had_link) {
    ::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
    ::unlink(fresh.c_str());
  } else if (fs::is_symlink(fs::symlink_status(target, ec)) && same_file(target, real)) {
    ::unlink(target.c_str());
  }
  if (first) {
    return vq::fail("Velquin starts the whisper-server at " + first->string() + " first. Move it away, or give its path instead.");
  }
  return vq::fail(std::string("whisper-server could not be placed where Velquin looks for it."));
}

}  // namespace provider_setup::install
