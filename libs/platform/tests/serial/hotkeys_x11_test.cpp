// Global shortcuts on a real X server (Xvfb under tools/dev/with-services.sh), with keys
// pressed through xdotool. They grab keys of the whole display, so they run alone.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkeys.h"

using namespace std::chrono_literals;
using platform::HotkeyCombo;
using platform::HotkeyKey;
using platform::HotkeyMessage;

namespace {

constexpr std::uint32_t kCtrlH = 9;

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// Messages until the request `sentinel` (posted by the test) comes through.
std::vector<HotkeyMessage> drain_until_request(platform::HotkeyQueue& q) {
  std::vector<HotkeyMessage> out;
  while (true) {
    HotkeyMessage m = q.next();
    if (m.kind != HotkeyMessage::Kind::Press) return out;
    out.push_back(m);
  }
}

// Another X client holding a combination (keycode of `keysym_keycode`, modifiers).
class Grabber {
 public:
  Grabber() { c_ = xcb_connect(nullptr, nullptr); }
  ~Grabber() { xcb_disconnect(c_); }
  bool grab(std::uint16_t mods, xcb_keycode_t key) {
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    auto* err = xcb_request_check(c_, xcb_grab_key_checked(c_, 1, s->root, mods, key, XCB_GRAB_MODE_ASYNC,
                                                           XCB_GRAB_MODE_ASYNC));
    std::free(err);
    return err == nullptr;
  }

 private:
  xcb_connection_t* c_;
};

// The keycode xdotool would press for a key name, read from `xmodmap -pke` would be overkill:
// the keyboard map of Xvfb is the standard one.
xcb_keycode_t keycode_of(const char* name) {
  std::string cmd = std::string("xmodmap -pke | awk '$4 == \"") + name + "\" {print $2; exit}'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[32] = {};
  if (p) {
    (void)!std::fgets(buf, sizeof buf, p);
    ::pclose(p);
  }
  return static_cast<xcb_keycode_t>(std::atoi(buf));
}

}  // namespace

TEST(HotkeysX11, AHeldShortcutGivesOnePressAndRequestsArriveBesideKeys) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  auto opened = platform::open_x11_hotkeys();
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& q = *opened.value();
  ASSERT_TRUE(q.register_combo(kCtrlH, HotkeyCombo{true, false, false, HotkeyKey::H}));
  ASSERT_TRUE(q.register_combo(1, HotkeyCombo{true, false, false, HotkeyKey::Enter}));

  // Held for well over the auto-repeat delay, then a second, short press of another shortcut,
  // and one with Caps Lock on (the lock must not matter).
  ASSERT_EQ(std::system("xdotool keydown ctrl+h sleep 1.5 keyup ctrl+h key ctrl+Return "
                        "key Caps_Lock key ctrl+h key Caps_Lock"),
            0);
  ASSERT_TRUE(q.post(true));  // after the keys: ends the drain below
  auto presses = drain_until_request(q);
  std::vector<std::uint32_t> ids;
  for (const auto& m : presses) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{kCtrlH, 1, kCtrlH}));

  // Unregistered: the key no longer reaches us.
  q.unregister(kCtrlH);
  ASSERT_EQ(std::system("xdotool key ctrl+h key ctrl+Return"), 0);
  ASSERT_TRUE(q.post(false));
  presses = drain_until_request(q);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].id, 1u);

  // Another thread's request wakes the owner; closing ends it.
  auto waiter = std::async(std::launch::async, [&] { return q.next(); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(q.post(true));
  auto got = waiter.get();
  EXPECT_EQ(got.kind, HotkeyMessage::Kind::Request);
  EXPECT_TRUE(got.on);
  q.close();
  EXPECT_EQ(q.next().kind, HotkeyMessage::Kind::Closed);
  EXPECT_FALSE(q.post(true));
}

TEST(HotkeysX11, ACombinationAnotherClientHoldsIsRefused) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  const xcb_keycode_t space = keycode_of("space");
  ASSERT_NE(space, 0);
  auto other = std::make_unique<Grabber>();
  ASSERT_TRUE(other->grab(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT, space));

  auto opened = platform::open_x11_hotkeys();
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& q = *opened.value();
  const HotkeyCombo chat{true, true, false, HotkeyKey::Space};
  EXPECT_FALSE(q.register_combo(3, chat));
  // The rest is unaffected.
  EXPECT_TRUE(q.register_combo(4, HotkeyCombo{true, true, false, HotkeyKey::Backspace}));

  // Once the other client lets go the combination can be had, and works.
  other.reset();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(q.register_combo(3, chat));
  ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
  ASSERT_TRUE(q.post(true));
  auto presses = drain_until_request(q);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].id, 3u);
}
