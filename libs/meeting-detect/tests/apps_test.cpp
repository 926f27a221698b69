// The application table and the two classification rules: executable paths and window titles.
#include <gtest/gtest.h>

#include <set>

#include "meeting_detect/apps.h"

using namespace meeting_detect;

// Slugs are compared by position, so moving a row fails here just as renaming one does. The set of
// names spans the whole table, since a name listed in two rows would leave it unclear which
// application an executable belongs to.
TEST(AppTable, EveryExecutableNameBelongsToOneRowAndRowsKeepTheirOrder) {
  const auto& rows = known_apps();
  // Ends the test on a different row count, because the loop below uses the row number to index
  // the expected slugs.
  ASSERT_EQ(rows.size(), 15u);
  const std::vector<std::string_view> slugs = {"zoom",  "microsoft_teams", "discord", "slack",          "webex",
                                               "whatsapp", "amazon_chime", "skype",   "chrome",         "microsoft_edge",
                                               "firefox",  "brave",        "opera",   "arc",            "vivaldi"};
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].slug, slugs[i]);
    // The desktop applications fill indexes 0 to 7, ending with skype, and chrome at index 8 opens
    // the browsers. A desktop row added to the table moves this boundary.
    EXPECT_EQ(rows[i].is_browser, i >= 8) << rows[i].slug;
    for (auto exe : rows[i].exes) EXPECT_TRUE(names.insert(exe).second) << exe << " is listed twice";
  }
}

TEST(AppTable, ExecutablePathsNameTheirApplication) {
  struct Case {
    const char* path;
    const char* slug;  // nullptr: no application
  };
  // The cases expect the name after the last slash of either kind, with white space around the
  // path ignored and ASCII case folded, to match as a whole: MS-TEAMS.EXE is found, Zoom.exe.bak
  // is not, and a path ending in a slash leaves no name. The literal "\xC3\x89" "DGE.exe" is split
  // because the D would otherwise be read as one more hex digit of the escape.
  const Case cases[] = {
      {"C:/Program Files/Zoom/bin/Zoom.exe", "zoom"},
      {"C:\\Program Files\\Zoom\\bin\\Zoom.exe", "zoom"},
      {"  D:/Apps/Teams/MS-TEAMS.EXE  ", "microsoft_teams"},
      {"chrome.exe", "chrome"},
      {"opera_gx.exe", "opera"},
      // The Linux images of the same applications.
      {"/opt/zoom/zoom", "zoom"},
      {"/opt/teams-for-linux/teams-for-linux", "microsoft_teams"},
      {"/usr/lib/chromium/chromium", "chrome"},
      {"/opt/google/chrome/chrome", "chrome"},
      {"/usr/bin/google-chrome", "chrome"},
      {"/usr/lib/firefox-esr/firefox-esr", "firefox"},
      {"/opt/microsoft/msedge/msedge", "microsoft_edge"},
      {"/usr/bin/microsoft-edge", "microsoft_edge"},
      {"/opt/brave.com/brave/brave", "brave"},
      {"/opt/vivaldi/vivaldi-bin", "vivaldi"},
      {"/usr/bin/opera", "opera"},
      {"/usr/lib/slack/slack", "slack"},
      {"/usr/share/discord/Discord", "discord"},
      {"/app/discord/Discord", "discord"},  // Flatpak
      {"/snap/discord/180/usr/share/discord/Discord", "discord"},  // Snap
      {"/usr/share/discord-ptb/DiscordPTB", "discord"},
      {"/usr/share/skypeforlinux/skypeforlinux", "skype"},
      {"/usr/share/teams/teams", "microsoft_teams"},
      {"/opt/Webex/bin/CiscoCollabHost", "webex"},
      {"/usr/lib/x86_64-linux-gnu/whatsapp-for-linux", "whatsapp"},
      {"/app/extra/zoom/zoom", "zoom"},  // Flatpak
      {"/opt/firefox/firefox-bin", "firefox"},
      {"\xC2\xA0/opt/zoom/zoom\xE2\x80\x83", "zoom"},  // Unicode white space around the path
      {"Zoom.exe.bak", nullptr},
      {"ZoomWebviewHost.exe", nullptr},
      {"/opt/zoom/zoom-helper", nullptr},
      {"C:/Apps/Zoom/", nullptr},
      {"C:\\Apps\\Zoom\\", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"\xC3\x89" "DGE.exe", nullptr},  // non-ASCII capitals are not folded
      {"ZO\xC3\x96M.exe", nullptr},
  };
  for (const auto& c : cases) {
    const KnownApp* row = app_for_exe(c.path);
    if (c.slug) {
      // Fatal on null, since the next line dereferences the row.
      ASSERT_NE(row, nullptr) << c.path;
      EXPECT_EQ(row->slug, c.slug) << c.path;
    } else {
      EXPECT_EQ(row, nullptr) << c.path;
    }
  }
}

TEST(AppTable, CandidatesKeepProcessOrderDuplicatesAndTheExactPath) {
  // Four processes give three candidates: notepad.exe has no row and drops out, while the two
  // Chrome processes stay separate, in list order.
  const std::vector<Proc> procs = {{10, "chrome.exe"}, {11, "notepad.exe"}, {20, " C:/Zoom/Zoom.exe"}, {30, "/opt/google/chrome/chrome"}};
  const auto c = meeting_candidates(procs);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (MeetingApp{"chrome", "Chrome", "chrome.exe", true, std::nullopt}));
  // The leading space that the lookup ignores must still be in the reported path.
  EXPECT_EQ(c[1], (MeetingApp{"zoom", "Zoom", " C:/Zoom/Zoom.exe", false, std::nullopt}));
  EXPECT_EQ(c[2].slug, "chrome");
  EXPECT_EQ(c[2].exe, "/opt/google/chrome/chrome");
  // Compares text, so the key order and the explicit null for a missing service are part of what
  // is checked.
  EXPECT_EQ(to_json(c[1]).dump(), R"({"slug":"zoom","name":"Zoom","exe":" C:/Zoom/Zoom.exe","is_browser":false,"web_service":null})");
}

TEST(AppTable, WindowTitlesNameAtMostOneWebService) {
  struct Case {
    std::vector<std::string> titles;
    const char* service;  // display name, or nullptr
  };
  const Case cases[] = {
      {{"Meet - abc-defg-hij - Google Chrome"}, "Google Meet"},
      {{"meet"}, "Google Meet"},
      {{"  MEET \t"}, "Google Meet"},
      {{"Meet \xE2\x80\x93 Weekly sync"}, "Google Meet"},  // en dash
      {{"Meet \xE2\x80\x94 x"}, "Google Meet"},             // em dash
      {{"Meet ???"}, "Google Meet"},
      {{"Budget review - Google Meet - Chromium"}, "Google Meet"},
      {{"Meeting notes - Word"}, nullptr},
      {{"Meet: budget"}, nullptr},
      {{"Meet 2"}, nullptr},  // a digit is alphanumeric
      {{"Zoom Workplace"}, "Zoom (web)"},
      {{"Zoom Meeting - Mozilla Firefox"}, "Zoom (web)"},
      {{"Zoom"}, nullptr},
      {{"Chat | Microsoft Teams"}, "Microsoft Teams (web)"},
      {{"\xC3\x9C" "bersicht | MICROSOFT TEAMS"}, "Microsoft Teams (web)"},
      {{"Google Meet", "Meet - xyz"}, "Google Meet"},
      {{"Google Meet", "Zoom Meeting"}, nullptr},
      {{"Google Meet and Microsoft Teams"}, nullptr},
      {{"Inbox", "Google Meet"}, "Google Meet"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = classify_browser_titles(c.titles);
    // One case has no titles, and front() on an empty vector is undefined.
    const std::string label = c.titles.empty() ? "(none)" : c.titles.front();
    if (c.service) {
      ASSERT_TRUE(got.has_value()) << label;
      EXPECT_EQ(got->name, c.service) << label;
    } else {
      EXPECT_FALSE(got.has_value()) << label << " gave " << (got ? got->name : "");
    }
  }
}
