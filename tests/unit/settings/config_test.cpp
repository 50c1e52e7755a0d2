// The settings file: its path, the atomic replacement and its failures, the API key, a broken file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/settings/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

using shell::Json;
using test::AppHarness;

struct ConfigTest : ::testing::Test {
  void TearDown() override { shell::Store::forget_all_for_tests(); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(ConfigTest, GetConfigPath) {
  AppHarness h;
  auto r = shell::call(*h.app, "get_config_path");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, h.config_file().string());
}

TEST_F(ConfigTest, AtomicWriteReplacesFileAndReloadsStore) {
  AppHarness h;
  auto store = *open_config_store(*h.app);
  store->set("old", 1);
  ASSERT_TRUE(store->save().has_value());
  auto r = shell::call(*h.app, "write_config_atomically", Json{{"contents", R"({"theme":"dark","n":2})"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(test::read_file(h.config_file()), R"({"theme":"dark","n":2})");
  EXPECT_EQ(mode_of(h.config_file()), 0600u);
  EXPECT_EQ(store->entries(), (Json{{"theme", "dark"}, {"n", 2}}));
  EXPECT_FALSE(store->has("old"));
  EXPECT_FALSE(fs::exists(h.config_file().string() + ".tmp"));
}

TEST_F(ConfigTest, AtomicWriteFailures) {
  struct Case {
    const char* why;
    std::string contents;
    std::function<void(const AppHarness&)> prepare;
    std::string answer;
  } cases[] = {
      {"not JSON", "{", nullptr, "config contents are not valid JSON"},
      {"array", "[1,2]", nullptr, "config contents are not a JSON object"},
      {"text after the object", "{} x", nullptr, "config contents are not valid JSON"},
      {"config folder is a file", "{}",
       [](const AppHarness& h) {
         fs::remove_all(h.config_dir());
         test::write_file(h.config_dir(), "");
       },
       "create app config directory"},
      {"a folder where the temporary file goes", "{}",
       [](const AppHarness& h) { fs::create_directories(h.config_file().string() + ".tmp/x"); },
       "create temporary config file"},
      {"the temporary file writes to a full device", "{}",
       [](const AppHarness& h) { fs::create_symlink("/dev/full", h.config_file().string() + ".tmp"); },
       "write temporary config file"},
      {"a folder in place of the settings file", "{}",
       [](const AppHarness& h) {
         fs::remove(h.config_file());
         fs::create_directories(h.config_file() / "x");
       },
       "rename temporary config file over the config file"},
  };
  for (const auto& c : cases) {
    AppHarness h;
    test::write_file(h.config_file(), R"({"keep":true})");
    if (c.prepare) c.prepare(h);
    const bool file_before = fs::is_regular_file(h.config_file());
    auto r = shell::call(*h.app, "write_config_atomically", Json{{"contents", c.contents}});
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_FALSE(r.ok) << c.why;
    EXPECT_EQ(r.value, Json(c.answer)) << c.why;
    if (file_before) {
      EXPECT_EQ(test::read_file(h.config_file()), R"({"keep":true})") << c.why;
    }
    shell::Store::forget_all_for_tests();
  }
}

TEST_F(ConfigTest, ApiBaseUrlIsSavedAtOnce) {
  AppHarness h;
  ASSERT_TRUE(set_api_base_url(*h.app, std::string("http://127.0.0.1:4321")).has_value());
  EXPECT_EQ(Json::parse(test::read_file(h.config_file()))["api.baseUrl"], "http://127.0.0.1:4321");
  ASSERT_TRUE(set_api_base_url(*h.app, std::nullopt).has_value());
  EXPECT_FALSE(Json::parse(test::read_file(h.config_file())).contains("api.baseUrl"));
  // Removing an absent key still saves and succeeds.
  ASSERT_TRUE(set_api_base_url(*h.app, std::nullopt).has_value());
  EXPECT_EQ(mode_of(h.config_file()), 0600u);
}

TEST_F(ConfigTest, BrokenFileIsSetAsideAndStoreStartsEmpty) {
  AppHarness h;
  test::write_file(h.config_file(), "{ this is not json");
  auto store = open_config_store(*h.app);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->size(), 0u);
  EXPECT_FALSE(fs::exists(h.config_file()));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(h.config_dir())) {
    if (e.path().filename().string().rfind("app_config.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(test::read_file(e.path()), "{ this is not json");
    }
  }
  EXPECT_EQ(aside, 1);
  auto warning = (*store)->take_open_warning();
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find("set aside"), std::string::npos);
}

}  // namespace
}  // namespace dz
