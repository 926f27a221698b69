/*
 * Dispatches the command line to a handler found by subcommand name. Registrars fill one shared
 * map, and main looks up the entry, hands it the remaining arguments and returns its exit code. A
 * std::exception thrown by a handler becomes text on stderr and exit code 1.
 */
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <map>

#include "commands.h"

namespace velquin_dev {
namespace {
struct Entry {
  std::string usage;
  Handler handler;
};
// Built on first call, so a static Registrar in another file can use the map before main starts,
// whatever the order of static initialisation.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> r;
  return r;
}
}  // namespace

Registrar::Registrar(std::string name, std::string usage, Handler handler) {
  // Registering a name again replaces the earlier entry.
  registry()[std::move(name)] = Entry{std::move(usage), std::move(handler)};
}

void print_json_line(const std::string& json_text) {
  std::fwrite(json_text.data(), 1, json_text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}
}  // namespace velquin_dev

int main(int argc, char** argv) {
  using namespace velquin_dev;
  // Diagnostics go to stderr so stdout stays machine-readable.
  spdlog::set_default_logger(spdlog::stderr_color_mt("velquin-dev"));
  spdlog::set_level(std::getenv("VQ_LOG") ? spdlog::level::debug : spdlog::level::warn);
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
    std::cerr << "usage: velquin-dev COMMAND [ARGS...]\n";
    for (auto& [name, e] : registry()) std::cerr << "  " << e.usage << "\n";
    // Requested help is a success; a missing command is a usage error.
    return argc < 2 ? 2 : 0;
  }
  auto it = registry().find(argv[1]);
  if (it == registry().end()) {
    std::cerr << "velquin-dev: unknown command '" << argv[1] << "'\n";
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    return it->second.handler(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
