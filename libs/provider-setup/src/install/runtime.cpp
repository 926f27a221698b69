#include "provider_setup/install/runtime.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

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

// The files an install placed in its folder, one relative path a line: the next install
// replaces exactly those, and every other file in the folder stays the user's.
constexpr const char* kManifest = ".velquin-installed";
// A file of the user's at a name the install places is kept beside it under this suffix.
constexpr const char* kKeptSuffix = ".user-copy";

bool is_safe_relative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) return false;
  for (const auto& part : fs::path(rel)) {
    if (part == ".." || part == ".") return false;
  }
  return rel != kManifest;
}

std::vector<std::string> read_manifest(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (is_safe_relative(line)) out.push_back(line);
  }
  return out;
}

// Every file and link below `folder` (folders only walked), as paths relative to it.
void list_files(const fs::path& folder, const fs::path& rel, std::vector<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder / rel, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path child = rel / it->path().filename();
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) {
      list_files(folder, child, out);
    } else {
      out.push_back(child.string());
    }
  }
}

enum class Found { Nothing, Folder, Other };
Found found_at(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Found::Nothing;
  return S_ISDIR(st.st_mode) ? Found::Folder : Found::Other;
}

// Places the files of `staged` into `target`, replacing only the files it places and those the
// previous install listed in the manifest; the rest of `target` stays byte for byte. What was
// replaced goes to `backup` (in the staging folder), and everything is put back as it was when
// any step fails. On success returns the names of the user's files that were kept aside.
vq::Result<std::vector<std::string>, std::string> place_files(const fs::path& staged, const fs::path& target,
                                                              const fs::path& backup) {
  const auto rel_shown = [](const std::string& rel) { return "\"" + rel + "\""; };
  switch (found_at(target)) {
    case Found::Other:
      return vq::fail("The folder " + target.filename().string() +
                      " that Velquin installs into is a link or a file; move it away and try again.");
    case Found::Nothing:
    case Found::Folder:
      break;
  }
  std::vector<std::string> fresh;
  list_files(staged, {}, fresh);
  std::sort(fresh.begin(), fresh.end());
  const std::vector<std::string> previous = read_manifest(target / kManifest);

  struct Move {
    fs::path from, to;
  };
  std::vector<Move> moves;           // done, in order
  std::vector<fs::path> made_dirs;   // created, in order
  std::vector<std::string> kept;     // the user's files set aside
  auto undo = [&] {
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) ::rename(it->to.c_str(), it->from.c_str());
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) ::rmdir(it->c_str());
  };
  auto fail = [&](const std::string& text) -> vq::Result<std::vector<std::string>, std::string> {
    undo();
    return vq::fail(text);
  };
  // Folders from `base` down to `rel`'s parent: made when missing; a file or link in the way
  // (which could lead the install outside its folder) stops it.
  auto make_parents = [&](const fs::path& base, const fs::path& rel, bool record) -> bool {
    fs::path at = base;
    std::vector<fs::path> parts;
    if (found_at(base) == Found::Nothing) parts.push_back({});
    for (const auto& part : rel.parent_path()) parts.push_back(part);
    for (const auto& part : parts) {
      if (!part.empty()) at /= part;
      const Found f = found_at(at);
      if (f == Found::Folder) continue;
      if (f == Found::Other || ::mkdir(at.c_str(), 0755) != 0) return false;
      if (record) made_dirs.push_back(at);
    }
    return true;
  };
  auto move = [&](const fs::path& from, const fs::path& to) -> bool {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    moves.push_back({from, to});
    return true;
  };
  auto set_aside = [&](const std::string& rel) -> bool {
    const fs::path at = target / rel;
    if (!make_parents(backup, rel, false)) return false;
    return move(at, backup / rel);
  };

  std::error_code parents_ec;
  fs::create_directories(target.parent_path(), parents_ec);  // the runtime's own folder, outside the target
  if (!make_parents(target, fs::path(kManifest), true)) {
    return fail("Velquin could not make its folder " + target.filename().string() + ": " + std::strerror(errno));
  }
  // The previous install's files that this one does not bring go.
  for (const auto& rel : previous) {
    if (std::binary_search(fresh.begin(), fresh.end(), rel)) continue;
    if (found_at(target / rel) != Found::Other) continue;
    if (!set_aside(rel)) return fail("Velquin could not replace " + rel_shown(rel) + ": " + std::strerror(errno));
  }
  for (const auto& rel : fresh) {
    const fs::path at = target / rel;
    const Found there = found_at(at);
    if (there == Found::Folder) {
      return fail("The install would replace the folder " + rel_shown(rel) + " in " + target.filename().string() +
                  " with a file; move that folder away and try again. Nothing was changed.");
    }
    if (there == Found::Other) {
      if (std::find(previous.begin(), previous.end(), rel) != previous.end()) {
        if (!set_aside(rel)) return fail("Velquin could not replace " + rel_shown(rel) + ": " + std::strerror(errno));
      } else {
        // The user's own file at a name the install places: kept beside it, never lost.
        fs::path aside = at;
        aside += kKeptSuffix;
        for (int n = 2; found_at(aside) != Found::Nothing; ++n) {
          aside = at;
          aside += std::string(kKeptSuffix) + "-" + std::to_string(n);
        }
        if (!move(at, aside)) return fail("Velquin could not keep your " + rel_shown(rel) + ": " + std::strerror(errno));
        kept.push_back(rel + " was kept as " + aside.filename().string());
      }
    }
    if (!make_parents(target, rel, true)) {
      return fail("The install needs the folder of " + rel_shown(rel) + " in " + target.filename().string() +
                  ", and a file of that name is in the way; move it away and try again. Nothing was changed.");
    }
    if (!move(staged / rel, at)) return fail("Velquin could not place " + rel_shown(rel) + ": " + std::strerror(errno));
  }
  // The new list replaces the old one in one step.
  const fs::path list = target / kManifest, list_tmp = target / (std::string(kManifest) + ".tmp");
  {
    std::ofstream out(list_tmp, std::ios::trunc);
    for (const auto& rel : fresh) out << rel << '\n';
    out.flush();
    if (!out) {
      ::unlink(list_tmp.c_str());
      return fail("Velquin could not write the list of installed files in " + target.filename().string() + ".");
    }
  }
  if (::rename(list_tmp.c_str(), list.c_str()) != 0) {
    ::unlink(list_tmp.c_str());
    return fail("Velquin could not write the list of installed files in " + target.filename().string() + ".");
  }
  // Folders that only the previous install's files filled, now empty, go too.
  for (const auto& rel : previous) {
    for (fs::path dir = fs::path(rel).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (::rmdir((target / dir).c_str()) != 0) break;
    }
  }
  return kept;
}

void make_executable(const fs::path& p) { ::chmod(p.c_str(), 0755); }

std::string with_kept(std::string text, const std::vector<std::string>& kept) {
  if (kept.empty()) return text;
  text += " Your own files were kept:";
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "; " : " ") + kept[i];
  return text + ".";
}

std::string closing(const Plan& plan, const std::vector<std::string>& kept) {
  return with_kept(plan.title + " " + plan.version + " is ready.", kept);
}

}  // namespace

RuntimeLookups server_lookups() {
  return {runtimes::find_llama_server, runtimes::find_whisper_server, [](const fs::path& program) {
            return check_whisper_server_program(program, *platform::process::system_processes());
          }};
}

vq::Result<void, std::string> check_whisper_server_program(const fs::path& program,
                                                           platform::process::Processes& processes,
                                                           std::chrono::milliseconds limit) {
  const std::string name = program.string();
  char log_name[] = "/tmp/velquin-program-check-XXXXXX";
  const int fd = ::mkstemp(log_name);
  if (fd < 0) return vq::fail("Velquin could not check " + name + ": " + std::strerror(errno));
  ::close(fd);
  struct Cleanup {
    const char* path;
    ~Cleanup() { ::unlink(path); }
  } cleanup{log_name};
  platform::process::Command command;
  command.program = program;
  command.args = {"--help"};
  command.working_dir = program.has_parent_path() ? program.parent_path() : fs::path(".");
  command.log_file = fs::path(log_name);
  auto started = processes.spawn(command);
  if (!started.ok()) return vq::fail(name + " could not be run to check it: " + started.error());
  const auto until = std::chrono::steady_clock::now() + limit;
  while (processes.alive(started->pid)) {
    if (std::chrono::steady_clock::now() > until) {
      processes.stop(started->pid);
      return vq::fail(name + " is not a whisper-server: asked for its help, it did not answer within " +
                      std::to_string(limit.count() / 1000) + " seconds. Choose the whisper-server program " +
                      "built from whisper.cpp (build/bin/whisper-server).");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  processes.stop(started->pid);
  std::string text;
  {
    std::ifstream in(log_name, std::ios::binary);
    text.resize(256 * 1024);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  // whisper-server's own options, which other whisper.cpp programs do not have.
  if (text.find("--inference-path") != std::string::npos && text.find("--host") != std::string::npos) return {};
  return vq::fail(name + " is not a whisper-server: asked for its help, it " +
                  (text.empty() ? std::string("printed nothing")
                                : "did not describe whisper-server's options") +
                  ". Choose the whisper-server program built from whisper.cpp (build/bin/whisper-server).");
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
  auto placed = place_files(staged_bin, runtimes_root / rt->folder / "bin", staging.path / "replaced");
  if (!placed) return vq::fail(InstallError::failed(placed.error()));
  return closing(plan, *placed);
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
  if (job.cancelled()) return vq::fail(InstallError::cancelled());
  auto placed = place_files(unpacked, install_dir, staging.path / "replaced");
  if (!placed) return vq::fail(InstallError::failed(placed.error()));
  return with_kept("Ollama is installed.", *placed);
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
  // Only a program that is a whisper-server is ever called ready.
  if (lookups.check_whisper_server) {
    if (auto checked = lookups.check_whisper_server(real); !checked.ok()) return vq::fail(checked.error());
  }
  std::string ready = "whisper.cpp server at " + real.string() + " is ready.";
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
    // The link is named, so that nobody copies a program over it: that would write through it
    // into the program it points to.
    return ready + " Velquin made a link at " + target.string() + " that points to it; to use another program, " +
           "choose it here again (or delete the link first), never copy a program over the link.";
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
