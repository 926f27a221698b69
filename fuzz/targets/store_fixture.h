// What the session store's fuzz targets share: one real store per fuzzing process, in a folder of
// its own that goes when the process ends, and a way to stop on a broken promise.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "session_store/store.h"

namespace fuzz_store {

namespace ss = session_store;

// Reports `what` and stops the run, so libFuzzer keeps the input that broke it.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The process's store, opened on first use in "velquin-fuzz-<name>-<pid>".
inline ss::Store* store(const char* name) {
  static ss::Store* s = nullptr;
  if (s) return s;
  // A memory-backed folder keeps the database's syncs cheap.
  std::filesystem::path base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::filesystem::path dir = base / ("velquin-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto opened = ss::open_store(dir, ss::migrations());
  if (!opened.ok()) {
    std::fprintf(stderr, "cannot open the store in %s\n", dir.c_str());
    std::abort();
  }
  s = new ss::Store(std::move(opened.value().store));
  std::atexit([] { std::filesystem::remove_all(s->data_dir); });
  return s;
}

}  // namespace fuzz_store
