// The window-state file and the start-at-login entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/autostart.hpp"
#include "shell/window_state.hpp"

namespace dz::shell {
namespace {

namespace fs = std::filesystem;

// Exercises two small desktop files by writing them into a temporary folder, reading the raw text
// back and asking the code under test to interpret it. Each folder name carries the process id, so
// parallel runs stay apart, and leftovers under the same name are deleted before use. Tests that
// create a folder remove it as their last step. Damaged window states and size fitting are checked
// in memory, without such a folder.
fs::path temp_dir(const char* name) {
  auto p = fs::temp_directory_path() / (std::string("dz-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// text check or a JSON parse error in the caller.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WindowState, RoundTripKeepsGeometryButNeverTheMeetingPrompt) {
  const auto dir = temp_dir("ws");
  const auto file = dir / kWindowStateFile;
  WindowStates states{{"main", {10, 20, 1180, 760, true, true, false}},
                      {"dictation-indicator", {5, 6, 200, 50, false, false, false}},
                      {"meeting-prompt", {1, 1, 304, 152, false, false, false}}};
  ASSERT_TRUE(save_window_states(file, states));
  // The raw JSON is examined before loading because the loader drops the meeting prompt too; a
  // round trip alone would not show that it was never written.
  const auto j = nlohmann::json::parse(read(file));
  EXPECT_FALSE(j.contains("meeting-prompt"));
  EXPECT_FALSE(j["main"].contains("visible"));
  const auto back = load_window_states(file);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.at("main").x, 10);
  EXPECT_EQ(back.at("main").height, 760);
  EXPECT_TRUE(back.at("main").maximized);
  EXPECT_FALSE(back.at("dictation-indicator").decorated);
  fs::remove_all(dir);
}

// An entry needs a usable size to be kept: a width of 0 drops it even with height 10. Other fields
// are forgiving, so a text "x" or a numeric "maximized" does not cost the entry its place.
TEST(WindowState, DamagedEntriesAreDropped) {
  struct Case {
    const char* why;
    const char* text;
    size_t kept;
  } cases[] = {
      {"not json", "{", 0},
      {"not an object", "[1,2]", 0},
      {"entry not an object", R"({"main": 3})", 0},
      {"zero size", R"({"main": {"width": 0, "height": 10}})", 0},
      {"meeting prompt in the file", R"({"meeting-prompt": {"width": 5, "height": 5}})", 0},
      {"wrong types fall back", R"({"main": {"width": 5, "height": 5, "x": "a", "maximized": 1}})", 1},
  };
  for (const auto& c : cases) {
    // With exceptions turned off, text such as "{" parses to a discarded value, and the reader
    // must turn that into an empty map.
    auto j = nlohmann::json::parse(c.text, nullptr, false);
    EXPECT_EQ(window_states_from_json(j).size(), c.kept) << c.why;
  }
  EXPECT_TRUE(load_window_states("/nonexistent/.window-state.json").empty());
}

// Each side is first cut to the work area and then raised to the minimum. For 1180x760 in 800x560
// that gives 800x560, then 900x620, larger than the area. A work area of 0 counts as unknown and
// cuts nothing.
TEST(WindowState, SizeFitsTheWorkArea) {
  struct Case {
    const char* why;
    Size wanted, minimum, area, fitted;
  } cases[] = {
      {"fits as it is", {1180, 760}, {900, 620}, {1920, 1050}, {1180, 760}},
      {"a small screen takes the work area", {1180, 760}, {900, 620}, {1000, 700}, {1000, 700}},
      {"the minimum wins over a smaller work area", {1180, 760}, {900, 620}, {800, 560}, {900, 620}},
      {"one side only", {1180, 760}, {0, 0}, {1920, 600}, {1180, 600}},
      {"an unknown work area fits anything", {1180, 760}, {900, 620}, {0, 0}, {1180, 760}},
  };
  for (const auto& c : cases) {
    const Size got = fit_to_work_area(c.wanted, c.minimum, c.area);
    EXPECT_EQ(got.width, c.fitted.width) << c.why;
    EXPECT_EQ(got.height, c.fitted.height) << c.why;
  }
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  const auto home = temp_dir("autostart");
  AutostartConfig c{home, "Dividavido Zavozaduzo", "/opt/dz/dividavido-zavozaduzo", {"--hidden"}};
  // The fallback is the opposite of the expected answer here and in the later checks, so an error
  // fails the test instead of passing for a state.
  EXPECT_EQ(is_autostart_enabled(c).value_or(true), false);
  // Only the home folder exists so far, so enabling also has to create "autostart" inside it.
  ASSERT_TRUE(enable_autostart(c));
  EXPECT_EQ(autostart_entry_path(c), home / "autostart" / "dividavido-zavozaduzo.desktop");
  const std::string text = read(autostart_entry_path(c));
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  // The line breaks on both sides demand the whole line: the program path, one space, the argument
  // and nothing more.
  EXPECT_NE(text.find("\nExec=/opt/dz/dividavido-zavozaduzo --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Dividavido Zavozaduzo\n"), std::string::npos);
  EXPECT_EQ(text.find("Icon="), std::string::npos) << "no icon was given: " << text;
  EXPECT_EQ(is_autostart_enabled(c).value_or(false), true);
  // A desktop that switched the entry off with Hidden=true has it disabled.
  std::ofstream(autostart_entry_path(c), std::ios::app) << "Hidden=true\n";
  // The entry file is still there, so being enabled depends on its content and not just on its
  // existence.
  EXPECT_EQ(is_autostart_enabled(c).value_or(true), false);
  ASSERT_TRUE(disable_autostart(c));
  EXPECT_FALSE(fs::exists(autostart_entry_path(c)));
  EXPECT_TRUE(disable_autostart(c));  // already off is fine
  fs::remove_all(home);
}

// The icon is the optional last field of the config; left out, as in the test above, no Icon line
// is written at all.
TEST(Autostart, TheEntryNamesTheIconItIsGiven) {
  const auto home = temp_dir("autostart-icon");
  AutostartConfig c{
      home, "Dividavido Zavozaduzo", "/opt/dz/dividavido-zavozaduzo", {"--hidden"}, "com.dividavido.zavozaduzo"};
  ASSERT_TRUE(enable_autostart(c));
  const std::string text = read(autostart_entry_path(c));
  EXPECT_NE(text.find("\nIcon=com.dividavido.zavozaduzo\n"), std::string::npos) << text;
  fs::remove_all(home);
}

}  // namespace
}  // namespace dz::shell
