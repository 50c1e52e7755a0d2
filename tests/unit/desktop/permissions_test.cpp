// The permission commands, called as a page calls them.
#include "tests/support/headless_home.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::AppHarness;

TEST(Permissions, NothingToAskOnThisDesktop) {
  AppHarness h;
  struct Case {
    const char* command;
    Json answer;
  } cases[] = {
      {"get_microphone_permission_status", "not_applicable"},
      {"get_system_audio_permission_status", "not_applicable"},
      {"get_screen_recording_permission_status", "not_applicable"},
      {"request_microphone_permission", "not_applicable"},
      {"request_system_audio_permission", "not_applicable"},
      {"request_screen_recording_permission", "not_applicable"},
      {"open_microphone_settings", nullptr},
      {"open_system_audio_settings", nullptr},
      {"open_screen_recording_settings", nullptr},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.command);
    EXPECT_TRUE(r.ok) << c.command << ": " << r.value;
    EXPECT_EQ(r.value, c.answer) << c.command;
  }
  // Nothing was opened: the fake xdg-open on PATH would have logged it.
  EXPECT_FALSE(fs::exists(h.home.root / "xdg-open.log"));
  EXPECT_TRUE(h.host->events().empty());
}

}  // namespace
}  // namespace dz
