// velquin-dev cmd: runs IPC commands by name against the same hubs and command table as the
// application, without a window.
//   velquin-dev cmd                    one JSON request per line on stdin:
//                                      {"cmd": NAME, "args": {...}}
//                                      one line out per request, in request order:
//                                      {"ok": RESULT} or {"err": TEXT}
//   velquin-dev cmd NAME [ARGS_JSON]   one request; exits 1 when it is rejected
// Page events (e.g. "hotkey") go to stderr as {"event": NAME, "payload": VALUE}.
// With an X display (DISPLAY set) capture_screenshot photographs the whole X screen (the
// window stands for an overlay covering it) and the global shortcuts are real.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/fake_ports.h"
#include "hotkeys.h"
#include "commands.h"
#include "platform/hotkeys.h"
#include "platform/json_limits.h"
#include "platform/opener.h"
#include "platform/screenshot.h"

namespace {

using desktop::ipc::CommandTable;

struct Answer {
  bool ok;
  std::string text;
};

std::string line_for(const Answer& a) { return std::string(a.ok ? "{\"ok\":" : "{\"err\":") + a.text + "}"; }

// Submits one request line; the future holds its answer.
std::future<Answer> submit(desktop::App& app, const std::string& line) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto reject = [&](const std::string& text) { promise->set_value({false, CommandTable::json_string(text)}); };
  // Read as the bridge reads the page's calls: nesting beyond the limit is refused from the
  // text, before anything recurses on it.
  if (auto deep = platform::json::depth_error(line)) {
    reject("a request is one line of JSON: " + *deep);
    return future;
  }
  nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    reject("a request is one line of JSON: {\"cmd\": NAME, \"args\": {...}}");
    return future;
  }
  const std::string name = request["cmd"].get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  if (auto it = request.find("args"); it != request.end()) args = std::move(*it);
  auto respond = [promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); };
  if (!app.commands().invoke_json(name, std::move(args), respond)) reject(CommandTable::not_found_text(name));
  return future;
}

std::unique_ptr<desktop::App> make_app(bool& quit_requested) {
  auto port = std::make_shared<desktop::FakeAppPort>();
  port->on_event([](const std::string& event, const std::string& payload) {
    std::cerr << "{\"event\":" << nlohmann::json(event).dump() << ",\"payload\":" << payload << "}" << std::endl;
  });
  port->on_exit([&quit_requested](int) { quit_requested = true; });
  auto window = std::make_shared<desktop::FakeWindow>();
  auto app = std::make_unique<desktop::App>(window, port);
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    if (auto size = platform::x11_screen_size()) {
      const auto w = static_cast<std::int32_t>(size->first), h = static_cast<std::int32_t>(size->second);
      window->update([&](desktop::FakeWindow::State& s) {
        s.monitors = {desktop::MonitorInfo{"X screen", 0, 0, size->first, size->second, 1.0, desktop::ScreenBox{0, 0, w, h}}};
        s.x = 0;
        s.y = 0;
      });
      app->screen_capture = platform::x11_screen_capture();
      (void)desktop::start_hotkey_thread(*app->hubs().get<desktop::Hotkeys>(), port, platform::open_x11_hotkeys);
    }
  }
  // No browser is started from the tool: allowed links are only recorded.
  app->opener = std::make_shared<platform::FakeOpener>();
  // The import dialog answers with VELQUIN_DEV_IMPORT_PICK (unset: the user cancelled).
  const char* pick = std::getenv("VELQUIN_DEV_IMPORT_PICK");
  app->import_picker = std::make_shared<desktop::FakeImportPicker>(pick ? std::optional<std::string>(pick) : std::nullopt);
  return app;
}

int run_cmd(const std::vector<std::string>& args) {
  bool quit_requested = false;
  auto app = make_app(quit_requested);

  if (!args.empty()) {
    nlohmann::json request = {{"cmd", args[0]}};
    if (args.size() > 1) {
      auto parsed = platform::json::parse(args[1]);
      if (!parsed.ok()) return velquin_dev::fail("arguments are not JSON: " + parsed.error());
      request["args"] = std::move(parsed).value();
    }
    Answer a = submit(*app, request.dump()).get();
    velquin_dev::print_json_line(line_for(a));
    return a.ok ? 0 : 1;
  }

  // Answers are printed in request order by a printer thread, so an async answer is written
  // as soon as it and every earlier one are there, while later requests are still read.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::future<Answer>> pending;
  bool input_done = false;
  std::thread printer([&] {
    while (true) {
      std::future<Answer> next;
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return !pending.empty() || input_done; });
        if (pending.empty()) return;
        next = std::move(pending.front());
        pending.pop_front();
      }
      velquin_dev::print_json_line(line_for(next.get()));
    }
  });
  std::string line;
  while (!quit_requested && std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto f = submit(*app, line);
    {
      std::lock_guard l(m);
      pending.push_back(std::move(f));
    }
    cv.notify_one();
  }
  {
    std::lock_guard l(m);
    input_done = true;
  }
  cv.notify_one();
  printer.join();
  return 0;
}

velquin_dev::Registrar reg("cmd", "cmd [NAME [ARGS_JSON]]   run IPC commands (JSON lines on stdin without NAME)", run_cmd);

}  // namespace
