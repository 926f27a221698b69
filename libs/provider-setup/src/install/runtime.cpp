#include "platform/files.h"
#include "provider_setup/install/runtime.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "placing.h"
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

void make_executable(const fs::path& p) { ::chmod(p.c_str(), 0700); }

std::string with_kept(std::string text, const std::vector<std::string>& kept) {
  if (kept.empty()) return text;
  text += " Your own files were kept:";
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "; " : " ") + kept[i];
  return text + ".";
}

std::string closing(const Plan& plan, const std::vector<std::string>& kept) {
  return with_kept(plan.title + " " + plan.version + " is ready.", kept);
}

// Runs the new build's program where it was unpacked; one that does not run here is not put in
// place, and the installed build stays as it was.
InstallResult<void> try_new(const ProgramRun& try_program, const fs::path& program, const std::string& what,
                            const JobContext& job) {
  if (!try_program) return {};
  job.handle->set_phase("Checking that " + program.filename().string() + " runs");
  auto ran = try_program(program, job.cancel);
  if (job.cancelled()) return vq::fail(InstallError::cancelled());
  if (ran.ok()) return {};
  return vq::fail(InstallError::failed("The downloaded " + what + " does not run on this computer (" +
                                       program.filename().string() + ": " + ran.error() +
                                       "), so it was not installed; what was installed before is as it was."));
}

// A short run of a program in `folder` with one argument, at most `limit`: how it ended and what
// it printed (up to kHelpOutputLimit; a program that prints without end is stopped there).
struct BriefRun {
  bool finished = false;
  bool cancelled = false;
  std::string how;
  std::string output;
};
struct BriefRunError {
  bool started = false;  // false: its output could not be kept; true: it could not be run
  std::string why;
};

vq::Result<BriefRun, BriefRunError> run_briefly(const fs::path& program, const char* arg, const fs::path& folder,
                                                platform::process::Processes& processes,
                                                std::chrono::milliseconds limit, const CancelFlag& cancel = nullptr) {
  char log_name[] = "/tmp/velquin-program-run-XXXXXX";
  const int fd = ::mkstemp(log_name);
  if (fd < 0) return vq::fail(BriefRunError{false, std::strerror(errno)});
  ::close(fd);
  struct Cleanup {
    const char* path;
    ~Cleanup() { ::unlink(path); }
  } cleanup{log_name};
  platform::process::Command command;
  command.program = program;
  command.args = {arg};
  command.working_dir = folder;
  command.log_file = fs::path(log_name);
  command.output_limit = kHelpOutputLimit;
  auto started = processes.spawn(command);
  if (!started.ok()) return vq::fail(BriefRunError{true, started.error()});
  BriefRun run;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (processes.alive(started->pid)) {
    if (cancel && cancel->load()) {
      processes.stop(started->pid);
      run.cancelled = true;
      return run;
    }
    if (std::chrono::steady_clock::now() > until) {
      processes.stop(started->pid);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.finished = true;
  run.how = processes.exit_reason(started->pid).value_or("it ended");
  processes.stop(started->pid);
  std::ifstream in(log_name, std::ios::binary);
  run.output.resize(kHelpOutputLimit);
  in.read(run.output.data(), static_cast<std::streamsize>(run.output.size()));
  run.output.resize(static_cast<std::size_t>(in.gcount()));
  return run;
}

}  // namespace

RuntimeLookups server_lookups() {
  RuntimeLookups l{runtimes::find_llama_server, runtimes::find_whisper_server, [](const fs::path& program) {
                     return check_whisper_server_program(program, *platform::process::system_processes());
                   }};
  l.try_new_program = [](const fs::path& program, const CancelFlag& cancel) {
    return run_new_program(program, *platform::process::system_processes(), std::chrono::seconds(20), cancel);
  };
  return l;
}

vq::Result<void, std::string> run_new_program(const fs::path& program, platform::process::Processes& processes,
                                              std::chrono::milliseconds limit, const CancelFlag& cancel) {
  auto run = run_briefly(program, "--version", program.parent_path(), processes, limit, cancel);
  if (!run) return vq::fail((run.error().started ? "it " : "its output could not be kept: ") + run.error().why);
  if (run->cancelled) return vq::fail(std::string("cancelled"));
  if (!run->finished) {
    return vq::fail("asked for its version, it did not finish within " + std::to_string(limit.count() / 1000) +
                    " seconds");
  }
  const std::string& how = run->how;
  if (how == "exit code 0") return {};
  // The last line it printed says why ("error while loading shared libraries: ...").
  std::string text = std::move(run->output);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::string last = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  for (char& c : last) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (last.size() > 300) last = last.substr(0, 300) + "…";
  return vq::fail("asked for its version, it ended with " + how + (last.empty() ? std::string() : ": " + last));
}

vq::Result<void, std::string> check_whisper_server_program(const fs::path& program,
                                                           platform::process::Processes& processes,
                                                           std::chrono::milliseconds limit) {
  const std::string name = program.string();
  auto run = run_briefly(program, "--help", program.has_parent_path() ? program.parent_path() : fs::path("."),
                         processes, limit);
  if (!run && !run.error().started) return vq::fail("Velquin could not check " + name + ": " + run.error().why);
  if (!run) return vq::fail(name + " could not be run to check it: " + run.error().why);
  if (!run->finished) {
    return vq::fail(name + " is not a whisper-server: asked for its help, it did not answer within " +
                    std::to_string(limit.count() / 1000) + " seconds. Choose the whisper-server program " +
                    "built from whisper.cpp (build/bin/whisper-server).");
  }
  const std::string& text = run->output;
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

  placing::Staging staging;
  if (auto s = staging.make(runtimes_root); !s) return vq::fail(s.error());
  // Archives and unpacked files both live in the staging folder: whatever happens, it goes.
  auto archives = download_assets(plan, staging.path() / "downloads", job, options);
  if (!archives) return vq::fail(archives.error());

  job.handle->set_phase("Unpacking");
  const fs::path unpacked = staging.path() / "unpacked";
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
  const fs::path staged_root = staging.path() / "root";
  const fs::path staged_bin = staged_root / rt->folder / "bin";
  std::error_code ec;
  platform::files::create_private_folders(staged_bin.parent_path(), ec);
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
  if (auto t = try_new(lookups.try_new_program, *found, plan.title + " " + plan.version, job); !t) return vq::fail(t.error());

  if (job.cancelled()) return vq::fail(InstallError::cancelled());
  auto placed = placing::place_files(staged_bin, runtimes_root / rt->folder / "bin", staging.path() / "replaced");
  if (!placed) return vq::fail(InstallError::failed(placed.error()));
  return closing(plan, *placed);
}

InstallResult<std::string> install_ollama(const Plan& plan, const fs::path& install_dir, const JobContext& job,
                                          const DownloadOptions& options, const ProgramRun& try_program) {
  if (plan.assets.empty()) return vq::fail(InstallError::failed("The install plan names no file to download."));
  if (install_dir.empty() || !install_dir.has_parent_path()) return vq::fail(InstallError::failed("bad destination"));
  placing::Staging staging;
  // Beside the target, on the same volume, so the swap is a rename.
  if (auto s = staging.make(install_dir.parent_path()); !s) return vq::fail(s.error());
  auto archives = download_assets(plan, staging.path() / "downloads", job, options);
  if (!archives) return vq::fail(archives.error());
  job.handle->set_phase("Unpacking");
  const fs::path unpacked = staging.path() / "ollama";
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
  if (auto t = try_new(try_program, program, plan.title + " " + plan.version, job); !t) return vq::fail(t.error());
  if (job.cancelled()) return vq::fail(InstallError::cancelled());
  auto placed = placing::place_files(unpacked, install_dir, staging.path() / "replaced");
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
  return target.parent_path() / ("." + target.filename().string() + "-link-" + placing::random_name_suffix());
}

}  // namespace

vq::Result<std::string, std::string> use_existing_whisper_server(const fs::path& program, const fs::path& runtimes_root,
                                                                 const std::vector<fs::path>& search_roots,
                                                                 const RuntimeLookups& lookups) {
  std::error_code ec;
  if (!program.is_absolute()) return vq::fail(std::string("Give the full path of the whisper-server program."));
  // Named as the user gave it: "/bin/true" is not to be called "/usr/bin/true".
  const std::string given = program.string();
  const fs::path real = fs::canonical(program, ec);
  if (ec || !fs::is_regular_file(real, ec)) return vq::fail(given + " is not a program file.");
  if (::access(real.c_str(), X_OK) != 0) return vq::fail(given + " is not executable.");
  if (!lookups.whisper_server) return vq::fail(std::string("whisper-server could not be placed where Velquin looks for it."));
  // Only a program that is a whisper-server is ever tried, let alone called ready.
  if (lookups.check_whisper_server) {
    if (auto checked = lookups.check_whisper_server(program); !checked.ok()) return vq::fail(checked.error());
  }
  // The program the server start would run now, and whether it is this one.
  auto started = [&]() { return lookups.whisper_server(search_roots); };
  auto runs_this = [&]() {
    const auto found = started();
    return found && same_file(*found, real);
  };
  // Tried as a server: ready only when it started and answered.
  auto trial = [&]() -> ProgramTrial {
    if (!lookups.try_whisper_server) {
      return {ProgramTrial::Outcome::NotTried, "Velquin starts it when a speech provider needs it."};
    }
    return lookups.try_whisper_server(real);
  };
  auto chosen = [&](const ProgramTrial& t) -> std::string {
    if (t.outcome == ProgramTrial::Outcome::Answered) {
      return "whisper.cpp server at " + given + " is ready: Velquin started it and it transcribed a short test recording.";
    }
    if (t.outcome == ProgramTrial::Outcome::HeardNothing) {
      return "Velquin will use the whisper-server at " + given + ", but it is not ready: Velquin started it and " + t.text;
    }
    return "Velquin will use the whisper-server at " + given + ". It has not been started yet: " + t.text;
  };
  auto refused = [&](const ProgramTrial& t) { return "Velquin tried " + given + " as a speech server, and " + t.text; };
  // Already where the server start looks (placed there by hand, or linked before): nothing to
  // place, only to try.
  if (runs_this()) {
    const ProgramTrial t = trial();
    if (t.outcome == ProgramTrial::Outcome::Failed) return vq::fail(refused(t));
    return chosen(t);
  }

  // Only a link of Velquin's making goes in, and only where there is nothing or a link: the
  // user's own files in that folder are never touched.
  const fs::path target = runtimes::whisper_server_path(runtimes_root);
  const fs::file_status before = fs::symlink_status(target, ec);
  const bool had_link = fs::is_symlink(before);
  if (fs::exists(before) && !had_link) {
    return vq::fail("There is already a whisper-server program at " + target.string() +
                    ", and Velquin starts that one. Move it away, or give its path instead.");
  }
  platform::files::create_private_folders(target.parent_path(), ec);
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
  // The link made is taken out again, and the one that was there put back.
  auto take_back = [&] {
    if (had_link) {
      ::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
      ::unlink(fresh.c_str());
    } else if (fs::is_symlink(fs::symlink_status(target, ec)) && same_file(target, real)) {
      ::unlink(target.c_str());
    }
  };
  if (runs_this()) {
    const ProgramTrial t = trial();
    if (t.outcome == ProgramTrial::Outcome::Failed) {
      take_back();
      return vq::fail(refused(t));
    }
    if (had_link) ::unlink(fresh.c_str());
    // The link is named, so that nobody copies a program over it: that would write through it
    // into the program it points to.
    return chosen(t) + " Velquin made a link at " + target.string() + " that points to " + real.string() +
           "; to use another program, choose it here again (or delete the link first), never copy a program over "
           "the link.";
  }
  // Another program comes first for the server start (an earlier search folder, or the
  // "Release" folder): the link is taken out again and the old one, if any, put back.
  const auto first = started();
  take_back();
  if (first) {
    return vq::fail("Velquin starts the whisper-server at " + first->string() + " first. Move it away, or give its path instead.");
  }
  return vq::fail(std::string("whisper-server could not be placed where Velquin looks for it."));
}

}  // namespace provider_setup::install
