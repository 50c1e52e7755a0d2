// Application information, logs and crash-marker commands.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/settings/config.hpp"
#include "src/startup/logging.hpp"
#include "src/startup/main_window.hpp"
#include "src/startup/setup.hpp"
#include "tests/support/headless_home.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using CommandsHarness = testing::AppHarness;
using testing::read_file;
using testing::write_file;

// Calls the application's information commands by name on a headless app whose home is a temporary
// folder, and compares their answers with state each test puts in place. That state is the
// settings store, today's log file, the crash markers in the staging folder or a list of callbacks
// waiting for the first frame. Settings are changed in the store without saving, so the commands
// have to see the shared store rather than the file. A few tests call the startup functions
// directly, for the page's boot data, the saved theme and the font list.
TEST(AppInfo, BuildFacts) {
  CommandsHarness h({"/opt/dz/dividavido-zavozaduzo", "--hidden", "dividavido://download?url=x"});
  auto argv = h.call("get_argv");
  ASSERT_TRUE(argv.ok);
  EXPECT_EQ(argv.value, Json({"/opt/dz/dividavido-zavozaduzo", "--hidden", "dividavido://download?url=x"}));
  auto hash = h.call("get_commit_hash");
  ASSERT_TRUE(hash.ok);
  // The short form of the hash; its text changes with every build, so the length is what can be
  // checked.
  EXPECT_EQ(hash.value.get<std::string>().size(), 7u);
  auto features = h.call("get_build_features");
  EXPECT_EQ(features.value, Json::array());
  auto avx2 = h.call("is_avx2_enabled");
  ASSERT_TRUE(avx2.ok);
  // The answer can differ between machines and builds, so its type is checked and not its value.
  EXPECT_TRUE(avx2.value.is_boolean());
}

TEST(AppInfo, TheEntryPageCarriesTheSettingsOfAWindowGrantedTheStore) {
  CommandsHarness h;
  auto tables = std::make_shared<shell::AccessTables>();
  // The main window alone is granted the command that lists the store's entries. That grant also
  // decides whether a page's boot data carries the settings.
  tables->allowed["plugin:store|entries"] = {shell::GrantEntry{.windows = {"main"}}};
  h.app->set_access_tables(tables);
  auto store = open_config_store(*h.app);
  ASSERT_TRUE(store);
  (*store)->set("title", "</script><b>");
  auto boot = page_boot_json(*h.app, "main");
  ASSERT_TRUE(boot);
  // Read as the page reads it: the text cannot end its script element early.
  EXPECT_EQ(boot->find('<'), std::string::npos) << *boot;
  EXPECT_EQ(Json::parse(*boot)["settings"]["title"], "</script><b>");
  // Every window's page learns the interface font: the families from the first one drawn here.
  auto small = page_boot_json(*h.app, "dictation-indicator");
  ASSERT_TRUE(small);
  const auto font = Json::parse(*small);
  // This window has no grant, so the settings are left out of its data while the font list is
  // still there.
  EXPECT_FALSE(font.contains("settings")) << *small;
  ASSERT_TRUE(font["uiFont"].is_array() && !font["uiFont"].empty()) << *small;
  EXPECT_EQ(Json::parse(*boot)["uiFont"], font["uiFont"]);
  const auto all = ui_font_families();
  const auto tail = font["uiFont"].get<std::vector<std::string>>();
  // Needed before the next line, which steps back from the end of the full list by this many
  // places.
  ASSERT_LE(tail.size(), all.size());
  // The page's list must be the end of the full one, in the same order. If the full list were A,
  // B, C and B the first family drawn here, the page would get B, C, compared with the last two.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - long(tail.size()))) << *small;
}

TEST(AppInfo, TheInterfaceFontListsTheFamiliesOfThePagesStyleSheet) {
  std::ifstream css(std::string(DZ_SOURCE_DIR) + "/ui/src/core/design/design.css");
  const std::string text((std::istreambuf_iterator<char>(css)), std::istreambuf_iterator<char>());
  // The sheet's fallback, for a page served without the block: var(--dz-drawn-ui-font, <families>).
  const std::string head = "--dz-ui-font: var(";
  const auto at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  const auto end = text.find(");", at);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> listed;
  std::string item;
  // Splits the list by hand, with an added comma to flush the last item. Quotes and line breaks
  // are dropped, and a space is kept only once an item has begun: from "Noto Sans", a line break
  // and serif come the items Noto Sans and serif.
  for (char c : text.substr(at + head.size(), end - at - head.size()) + ",") {
    if (c == ',') {
      listed.push_back(item);
      item.clear();
    } else if (c != '"' && c != ' ' && c != '\n') {
      item += c;
    } else if (c == ' ' && !item.empty()) {
      item += c;
    }
  }
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "--dz-drawn-ui-font");
  // The first item is the variable's own name, not a family.
  listed.erase(listed.begin());
  // A space between a name and the next comma was kept by the loop above, so it is cut off here.
  for (auto& family : listed)
    while (!family.empty() && family.back() == ' ') family.pop_back();
  const auto families = ui_font_families();
  EXPECT_EQ(listed, std::vector<std::string>(families.begin(), families.end()));
}

TEST(AppInfo, TheWindowTakesOnlyAFixedThemeBeforeItsPage) {
  CommandsHarness h;
  auto store = open_config_store(*h.app);
  ASSERT_TRUE(store);
  EXPECT_FALSE(saved_theme(*h.app));
  // Just the exact strings "dark" and "light" count. "auto", another spelling or a number gives no
  // theme, the same as no setting at all.
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {"dark", "dark"}, {"light", "light"}, {"auto", std::nullopt}, {"Dark", std::nullopt}, {1, std::nullopt}};
  for (const auto& [setting, theme] : cases) {
    (*store)->set("general.theme", setting);
    EXPECT_EQ(saved_theme(*h.app), theme) << setting;
  }
}

TEST(AppInfo, TheMainWindowsFirstFrameSetsOffWhatWaitsForIt) {
  CommandsHarness h;
  int ran = 0;
  // The counter stands in for work held back until the main window has painted.
  h.app->manage(std::make_shared<MainWindowPainted>(MainWindowPainted{[&ran] { ++ran; }}));
  ASSERT_TRUE(shell::call(*h.app, "window_painted", Json::object(), "dictation-indicator").ok);
  EXPECT_EQ(ran, 0) << "another window's frame is not the main window's";
  ASSERT_TRUE(h.call("window_painted").ok);
  ASSERT_TRUE(h.call("window_painted").ok);  // a reload paints again
  // The callbacks run once and are then spent, so the second paint of the main window starts
  // nothing again.
  EXPECT_EQ(ran, 1);
}

TEST(AppInfo, LogsOfToday) {
  CommandsHarness h;
  auto folder = h.call("get_logs_folder");
  ASSERT_TRUE(folder.ok);
  EXPECT_EQ(folder.value, (h.home.root / ".config/com.dividavido.zavozaduzo").string());
  fs::path log_path = *log_file_path(*h.app);

  struct Case {
    const char* why;
    // No content means the file is not created for that row.
    std::optional<std::string> content;
    bool ok;
  } cases[] = {
      {"missing file fails", std::nullopt, false},
      {"text answered whole", std::string("{\"level\":\"ERROR\"}\nline two ✓\n"), true},
      {"invalid UTF-8 fails", std::string("ok\xff\xfe"), false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the previous row's file, without which the missing-file row would depend on its place
    // in the table.
    fs::remove(log_path, ec);
    if (c.content) write_file(log_path, *c.content);
    auto r = h.call("get_logs");
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value;
    if (c.ok) {
      EXPECT_EQ(r.value, *c.content) << c.why;
    } else {
      // A failure has to carry a text the page can show, here for a missing file and for bytes
      // that are not valid UTF-8.
      EXPECT_TRUE(r.value.is_string() && !r.value.get<std::string>().empty()) << c.why;
    }
  }
}

TEST(AppInfo, ShowLogPathRevealsFileOrFolder) {
  CommandsHarness h;
  fs::path log_path = *log_file_path(*h.app);
  // No log file yet (as after midnight): the configuration folder is shown instead, inside its parent.
  ASSERT_TRUE(h.call("show_log_path").ok);
  EXPECT_EQ(h.home.xdg_open_log(), log_path.parent_path().parent_path().string() + "\n");
  // The record of opened paths is emptied, so the next check sees the second call alone.
  fs::remove(h.home.root / "xdg-open.log");
  write_file(log_path, "x");
  ASSERT_TRUE(h.call("show_log_path").ok);
  EXPECT_EQ(h.home.xdg_open_log(), log_path.parent_path().string() + "\n");
}

TEST(AppInfo, CrashMarker) {
  CommandsHarness h;
  fs::path staging = staging_folder();
  struct Case {
    const char* why;
    std::optional<std::string> marker;  // "dir" for a folder
    std::optional<std::string> old_marker;
    bool crashed;
    bool rename_ok;
  } cases[] = {
      {"no marker", std::nullopt, std::nullopt, false, false},
      {"marker only", "new", std::nullopt, true, true},
      {"marker replaces the old one", "newer", "older", true, true},
      {"a folder counts", "dir", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // remove_all is used because a marker may be a folder. The renamed file of the row before must
    // go too, or it would pass for this row's result.
    fs::remove_all(staging / "crash.txt", ec);
    fs::remove_all(staging / "crash.1.txt", ec);
    if (c.marker && *c.marker == "dir") {
      fs::create_directories(staging / "crash.txt");
    } else if (c.marker) {
      write_file(staging / "crash.txt", *c.marker);
    }
    if (c.old_marker) write_file(staging / "crash.1.txt", *c.old_marker);

    // Asked before the rename and again after it: the marker is reported until it has been
    // renamed, and not afterwards.
    auto crashed = h.call("is_crashed_recently");
    ASSERT_TRUE(crashed.ok) << c.why;
    EXPECT_EQ(crashed.value, c.crashed) << c.why;
    auto renamed = h.call("rename_crash_file");
    EXPECT_EQ(renamed.ok, c.rename_ok) << c.why;
    if (!c.rename_ok) {
      EXPECT_EQ(renamed.value, "Can't delete file") << c.why;
      // Leaves the row here because a row that fails has no marker, and the lines below read its
      // value.
      continue;
    }
    EXPECT_TRUE(renamed.value.is_null());
    EXPECT_EQ(h.call("is_crashed_recently").value, false) << c.why;
    if (*c.marker != "dir") {
      // The new marker's text stands in the renamed file, so in the third row "newer" has replaced
      // "older".
      EXPECT_EQ(read_file(staging / "crash.1.txt"), *c.marker) << c.why;
    }
  }
}

TEST(AppInfo, ModelsFolderFollowsTheSetting) {
  CommandsHarness h;
  auto plain = h.call("get_models_folder");
  ASSERT_TRUE(plain.ok) << plain.value;
  EXPECT_EQ(plain.value, (h.home.root / ".local/share/com.dividavido.zavozaduzo").string());
  auto store = open_config_store(*h.app);
  ASSERT_TRUE(store);
  (*store)->set("models_folder", "/srv/models");
  // The setting is read at each call, so a change takes effect without a restart.
  EXPECT_EQ(h.call("get_models_folder").value, "/srv/models");
  (*store)->set("models_folder", 42);
  EXPECT_EQ(h.call("get_models_folder").value, plain.value) << "a non-string value is ignored";
}

}  // namespace
}  // namespace dz
