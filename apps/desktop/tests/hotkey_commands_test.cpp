// hotkeys_enable and the "hotkeys" thread over the in-memory shortcut queue.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "hotkeys.h"
#include "platform/hotkeys.h"

using namespace desktop;
using ipc::Json;
using platform::HotkeyCombo;
using platform::HotkeyKey;
using namespace std::chrono_literals;

namespace {

class HotkeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    port = std::make_shared<FakeAppPort>();
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), port);
  }

  // Starts the thread over a fake queue, which stays reachable through `queue`.
  void start(std::set<HotkeyCombo> taken = {}) {
    auto fake = std::make_unique<platform::FakeHotkeyQueue>();
    fake->set_taken(std::move(taken));
    queue = fake.get();
    auto holder = std::make_shared<std::unique_ptr<platform::FakeHotkeyQueue>>(std::move(fake));
    ASSERT_TRUE(start_hotkey_thread(*app->hubs().get<Hotkeys>(), port, [holder]() {
                  return vq::Result<std::unique_ptr<platform::HotkeyQueue>, std::string>(std::move(*holder));
                }).ok());
  }

  std::pair<bool, Json> enable(bool on) {
    std::promise<std::pair<bool, std::string>> done;
    app->commands().invoke("hotkeys_enable", on ? R"({"on":true})" : R"({"on":false})",
                           [&](bool ok, std::string text) { done.set_value({ok, text}); });
    auto [ok, text] = done.get_future().get();
    return {ok, Json::parse(text)};
  }

  // The payloads of the "hotkey" events once `count` have arrived (or after a generous wait).
  std::vector<std::string> hotkey_events(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> out;
    while (true) {
      out.clear();
      for (const auto& [name, payload] : port->events()) {
        if (name == "hotkey") out.push_back(Json::parse(payload).get<std::string>());
      }
      if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<FakeAppPort> port;
  std::unique_ptr<App> app;
  platform::FakeHotkeyQueue* queue = nullptr;
};

HotkeyCombo ctrl(HotkeyKey k) { return {true, false, false, k}; }
HotkeyCombo ctrl_shift(HotkeyKey k) { return {true, true, false, k}; }
HotkeyCombo ctrl_alt(HotkeyKey k) { return {true, false, true, k}; }

}  // namespace

TEST_F(HotkeyCommands, EveryShortcutSendsItsActionOnceEnabled) {
  start();
  const std::vector<std::pair<HotkeyCombo, std::string>> cases = {
      {ctrl(HotkeyKey::Enter), "answer"},
      {ctrl_shift(HotkeyKey::Enter), "screenshot"},
      {ctrl_shift(HotkeyKey::Space), "chat"},
      {ctrl_shift(HotkeyKey::Backspace), "clear-transcript"},
      {ctrl(HotkeyKey::Backspace), "clear-answers"},
      {ctrl(HotkeyKey::Left), "prev-answer"},
      {ctrl(HotkeyKey::Right), "next-answer"},
      {ctrl_alt(HotkeyKey::Enter), "attach-screenshot"},
      {ctrl(HotkeyKey::H), "hide"},
  };
  // Nothing is registered before the first request.
  queue->press(ctrl(HotkeyKey::Enter));
  auto [ok, labels] = enable(true);
  ASSERT_TRUE(ok) << labels;
  EXPECT_EQ(labels, Json::array());
  EXPECT_EQ(queue->registered().size(), 9u);
  std::vector<std::string> expected;
  for (const auto& [combo, action] : cases) {
    queue->press(combo);
    expected.push_back(action);
  }
  EXPECT_EQ(hotkey_events(expected.size()), expected);
}

TEST_F(HotkeyCommands, TakenCombinationsAreReportedAndTheOthersWork) {
  start({ctrl(HotkeyKey::H), ctrl(HotkeyKey::Enter)});
  auto first = enable(true);
  ASSERT_TRUE(first.first);
  EXPECT_EQ(first.second, Json::parse(R"(["Ctrl+Enter","Ctrl+H"])"));
  // Enabling again unregisters and registers afresh: the same answer.
  EXPECT_EQ(enable(true).second, first.second);
  EXPECT_EQ(queue->registered().size(), 7u);

  queue->press(ctrl_shift(HotkeyKey::Enter));
  EXPECT_EQ(hotkey_events(1), std::vector<std::string>{"screenshot"});

  // Off: nothing stays registered and the reply is always empty.
  auto off = enable(false);
  ASSERT_TRUE(off.first);
  EXPECT_EQ(off.second, Json::array());
  EXPECT_TRUE(queue->registered().empty());
  EXPECT_EQ(enable(false).second, Json::array());
}

TEST_F(HotkeyCommands, StrayPressIdsSendNothing) {
  start();
  ASSERT_TRUE(enable(true).first);
  queue->deliver_press(0);
  queue->deliver_press(10);
  queue->press(ctrl(HotkeyKey::Right));
  // The valid press came after the stray ones: once it is there, they were dropped.
  EXPECT_EQ(hotkey_events(1), std::vector<std::string>{"next-answer"});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hotkey_events(1).size(), 1u);
}

TEST_F(HotkeyCommands, WithoutAThreadOrAnAnswerEnablingFails) {
  // Never started.
  auto none = enable(true);
  EXPECT_FALSE(none.first);
  EXPECT_EQ(none.second, "hotkey thread is not running");

  // A thread that could not open its shortcut service never reports itself.
  ASSERT_TRUE(start_hotkey_thread(*app->hubs().get<Hotkeys>(), port, [] {
                return vq::Result<std::unique_ptr<platform::HotkeyQueue>, std::string>(
                    vq::fail(std::string("no display")));
              }).ok());
  EXPECT_EQ(enable(false).second, "hotkey thread is not running");
}

TEST_F(HotkeyCommands, ARequestTheThreadNeverCarriesOutTimesOut) {
  start();
  queue->swallow_requests(true);
  auto r = enable(true);
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, "timed out registering shortcuts");
  // The queue still works afterwards, and the application still ends (joining the thread).
  queue->swallow_requests(false);
  EXPECT_TRUE(enable(true).first);
  app.reset();
}

TEST_F(HotkeyCommands, TheChatShortcutsPressTimeGoesWithTheFocusRequest) {
  auto window = std::make_shared<FakeWindow>();
  app = std::make_unique<App>(window, port);
  start();
  ASSERT_TRUE(enable(true).first);
  auto focus = [&] {
    std::promise<bool> done;
    app->commands().invoke("focus_overlay", "{}", [&](bool ok, std::string) { done.set_value(ok); });
    return done.get_future().get();
  };
  // No shortcut pressed yet: no time of its own.
  ASSERT_TRUE(focus());
  EXPECT_EQ(window->state().focus_time, 0u);
  // The page asks for the focus when it hears of the chat shortcut: the press's time goes along,
  // so that a window manager that prevents focus stealing lets the request through.
  window->update([](FakeWindow::State& s) { s.has_focus = false; });
  queue->press(ctrl_shift(HotkeyKey::Space), 123456u);
  ASSERT_EQ(hotkey_events(1), std::vector<std::string>{"chat"});
  ASSERT_TRUE(focus());
  EXPECT_EQ(window->state().focus_time, 123456u);
}
