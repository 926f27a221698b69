// The record the stand-in server program (fake_runtime_server.cpp) writes when it starts: its
// pid, working folder and arguments, one "key=value" line each.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fake_runtime {

struct Record {
  pid_t pid = 0;
  std::string cwd;
  std::vector<std::string> args;
};

// What the record holds so far; nothing while the file does not exist.
inline std::optional<Record> read_record(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  Record r;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("pid=", 0) == 0) r.pid = std::stoi(line.substr(4));
    else if (line.rfind("cwd=", 0) == 0) r.cwd = line.substr(4);
    else if (line.rfind("arg=", 0) == 0) r.args.push_back(line.substr(4));
  }
  return r;
}

// The stand-in's pid once it has recorded it.
inline std::optional<pid_t> recorded_pid(const std::filesystem::path& p) {
  const auto r = read_record(p);
  if (!r || r->pid <= 0) return std::nullopt;
  return r->pid;
}

// The starts the stand-in appended to its "starts" file: each start's pid and when it began, in
// milliseconds on the system's monotonic clock, in order.
struct Start {
  pid_t pid = 0;
  long long at_ms = 0;
};
inline std::vector<Start> read_starts(const std::filesystem::path& p) {
  std::vector<Start> out;
  std::ifstream in(p);
  Start s;
  while (in >> s.pid >> s.at_ms) out.push_back(s);
  return out;
}

}  // namespace fake_runtime
