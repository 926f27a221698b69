// The sound server of tools/dev/with-services.sh as the tests that record through it see it:
// devices of a test's own (null sinks, a microphone that records one), the desktop's default
// devices, and what the server itself says this process records (read with pactl, the
// server's own list, on PulseAudio and on PipeWire's PulseAudio server alike). Users link
// nlohmann_json.
#pragma once

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/shell.h"

namespace test_support {

// A module loaded for the test ("pactl load-module ..."); unloaded when the object goes (if
// still loaded), whatever the test's outcome.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& args) {
    const ShellOutcome r = run_shell("pactl load-module " + args);
    try {
      module_ = std::stoi(r.out);
    } catch (...) {
      error_ = "pactl load-module " + args + ": " + r.out;
    }
  }
  ~LoadedModule() { unload(); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  void unload() {
    if (module_ >= 0) run_shell("pactl unload-module " + std::to_string(module_));
    module_ = -1;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  int module_ = -1;
  std::string error_;
};

// A null sink of the test's own: speakers whose monitor is the loopback.
class NullSink : public LoadedModule {
 public:
  NullSink(const std::string& name, const std::string& description, int channels = 2)
      : LoadedModule("module-null-sink sink_name=" + name + " rate=48000 channels=" + std::to_string(channels) +
                     " sink_properties=device.description=" + description),
        name_(name) {}
  bool make_default() const { return run_shell("pactl set-default-sink " + name_).status == 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A microphone of the test's own: a source that records what is played into `feed_sink`.
class RemapMicrophone : public LoadedModule {
 public:
  RemapMicrophone(const std::string& name, const std::string& description, const std::string& feed_sink)
      : LoadedModule("module-remap-source source_name=" + name + " master=" + feed_sink +
                     ".monitor source_properties=device.description=" + description),
        name_(name) {}
  bool make_default() const { return run_shell("pactl set-default-source " + name_).status == 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Runs a command line when it goes, whatever the test's outcome: puts the sound server back as
// tools/dev/with-services.sh started it ("sound-server.sh restart") or lets it go on ("thaw").
struct ShellAtEnd {
  std::string command;
  ~ShellAtEnd() { run_shell(command); }
};

// Puts the shared devices back as the desktop's defaults whatever the test's outcome.
struct RestoreDefaultDevices {
  ~RestoreDefaultDevices() {
    run_shell("pactl set-default-sink virt_speaker");
    run_shell("pactl set-default-source virt_mic");
  }
};

// The module of the sound server's own devices that loaded `argument` ("sink_name=virt_mic",
// "source_name=..."), as `pactl list short modules` lists it; -1 when there is none.
inline int module_of(const std::string& argument) {
  const std::string list = run_shell("pactl list short modules").out;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find('\n', at);
    const std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if ((" " + line + " ").find(argument + " ") != std::string::npos || line.find(argument + "\t") != std::string::npos) {
      try {
        return std::stoi(line);
      } catch (...) {
      }
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return -1;
}

// Unloads the module that loaded `argument` (see module_of); false when there is none or the
// server refused.
inline bool unload_module_of(const std::string& argument) {
  const int module = module_of(argument);
  return module >= 0 && run_shell("pactl unload-module " + std::to_string(module)).status == 0;
}

inline nlohmann::json pactl_json(const std::string& what) {
  return nlohmann::json::parse(run_shell("pactl -f json list " + what).out, nullptr, false);
}

// The number in a pactl JSON field: PulseAudio writes some as numbers, some as text, and
// PipeWire's server writes null where PulseAudio leaves a field out.
inline std::optional<long> pactl_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long>();
  if (v.is_string()) {
    try {
      return std::stol(v.get<std::string>());
    } catch (...) {
    }
  }
  return std::nullopt;
}

// The names of the sources that the recordings of process `pid` are connected to, as the
// sound server lists them now (one entry per recording; "#<index>" for a source it does not
// name, "" for a recording not linked to one yet).
inline std::vector<std::string> recorded_sources(pid_t pid = ::getpid()) {
  std::map<long, std::string> sources;
  for (const auto& s : pactl_json("sources")) {
    if (auto i = pactl_number(s.value("index", nlohmann::json()))) sources[*i] = s.value("name", "");
  }
  std::vector<long> clients;  // of the process (a client may name it where its streams do not)
  for (const auto& c : pactl_json("clients")) {
    const auto props = c.value("properties", nlohmann::json::object());
    if (pactl_number(props.value("application.process.id", nlohmann::json())) == pid) {
      if (auto i = pactl_number(c.value("index", nlohmann::json()))) clients.push_back(*i);
    }
  }
  std::vector<std::string> out;
  for (const auto& o : pactl_json("source-outputs")) {
    const auto props = o.value("properties", nlohmann::json::object());
    const auto client = pactl_number(o.value("client", nlohmann::json()));
    const bool ours = pactl_number(props.value("application.process.id", nlohmann::json())) == pid ||
                      (client && std::find(clients.begin(), clients.end(), *client) != clients.end());
    if (!ours) continue;
    const auto source = pactl_number(o.value("source", nlohmann::json()));
    if (!source) {
      out.push_back("");
    } else {
      auto it = sources.find(*source);
      out.push_back(it == sources.end() ? "#" + std::to_string(*source) : it->second);
    }
  }
  return out;
}

}  // namespace test_support
