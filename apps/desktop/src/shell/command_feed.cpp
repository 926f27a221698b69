// The test-only command feed (CVL_SHELL_COMMANDS): requests read from a FIFO, run on the main
// loop as if the page had sent them.
#include "shell/gtk_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipc/command_table.h"
#include "platform/events.h"
#include "platform/json_limits.h"

namespace desktop::shell {

namespace {
constexpr const char* kTarget = "desktop::shell";
}  // namespace

CommandFeed::CommandFeed(ipc::CommandTable& commands, std::string path)
    : commands_(commands), path_(std::move(path)), reader_([this] { read_loop(); }) {}

CommandFeed::~CommandFeed() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void CommandFeed::read_loop() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    diag::warn(kTarget, "the command feed cannot be opened", {{"path", path_}});
    return;
  }
  std::string pending;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no writer (yet)
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string text = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Read as the bridge reads the page's calls: nesting beyond the limit is refused from
      // the text, before anything recurses on it.
      auto parsed = platform::json::parse(text);
      if (!parsed.ok()) {
        diag::warn(kTarget, "a command feed line was not read", {{"error", parsed.error()}});
        continue;
      }
      const nlohmann::json& request = parsed.value();
      if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        continue;
      }
      const std::string cmd = request["cmd"].get<std::string>();
      const std::string args = request.contains("args") ? request["args"].dump() : std::string();
      run_on_main([this, cmd, args] {
        commands_.invoke_or_reject(cmd, args, [cmd](bool ok, std::string json_text) {
          nlohmann::ordered_json line{{"trace", "invoke"}, {"cmd", cmd}, {"ok", ok}, {"via", "feed"}};
          line["result"] = nlohmann::json::parse(json_text, nullptr, false);
          trace_line(line.dump());
        });
      });
    }
  }
  ::close(fd);
}

}  // namespace desktop::shell
