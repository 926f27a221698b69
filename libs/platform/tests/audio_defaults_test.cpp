#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio.h"

namespace {

using platform::audio::DeviceInfo;
using platform::audio::DeviceKind;

DeviceInfo device(std::string id, DeviceKind kind, bool is_default = false, bool placeholder = false) {
  DeviceInfo d;
  d.id = "pulse:" + id;
  d.name = id;
  d.kind = kind;
  d.is_default = is_default;
  d.placeholder = placeholder;
  return d;
}

std::vector<std::string> defaults(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) {
    if (d.is_default) out.push_back(d.id);
  }
  return out;
}

// What the server names as its default is kept; where it names no listed output (PipeWire's
// "@DEFAULT_SINK@" while WirePlumber has chosen none, or a name just removed) the first real
// output stands for it, and the stand-in never does. Microphones stay as the server names them.
TEST(AudioDefaults, AnOutputDefaultTheServerDoesNotListIsTheFirstRealOutput) {
  constexpr auto Out = DeviceKind::Output;
  constexpr auto In = DeviceKind::Input;
  struct Case {
    const char* name;
    std::vector<DeviceInfo> devices;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the server's own choice stays",
       {device("a", Out), device("b", Out, true), device("mic1", In), device("mic2", In, true)},
       {"pulse:b", "pulse:mic2"}},
      {"the only real output replaced the stand-in and no default is named",
       {device("virt_speaker", Out)},
       {"pulse:virt_speaker"}},
      {"several outputs, none named: the first",
       {device("hdmi", Out), device("speakers", Out), device("mic", In, true)},
       {"pulse:hdmi", "pulse:mic"}},
      {"the stand-in is passed over for a real output",
       {device("auto_null", Out, false, true), device("speakers", Out)},
       {"pulse:speakers"}},
      {"the stand-in named by the server stays its choice",
       {device("auto_null", Out, true, true), device("mic", In, true)},
       {"pulse:auto_null", "pulse:mic"}},
      {"only the stand-in, named by nobody: no default",
       {device("auto_null", Out, false, true)},
       {}},
      {"microphones with no named default stay without one",
       {device("speakers", Out, true), device("usb-mic", In), device("webcam", In)},
       {"pulse:speakers"}},
      {"nothing listed", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeviceInfo> devices = c.devices;
    platform::audio::settle_default_output(devices);
    EXPECT_EQ(defaults(devices), c.expected);
  }
}

}  // namespace
