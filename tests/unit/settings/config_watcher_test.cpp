// The external-edit watcher with real files and inotify.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "src/settings/config.hpp"
#include "src/settings/config_watcher.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using shell::Json;

struct WatchHarness : test::AppHarness {
  std::shared_ptr<shell::Store> store;
  explicit WatchHarness(const std::string& initial = R"({"a":1})") {
    test::write_file(config_file(), initial);
    store = *open_config_store(*app);
    EXPECT_TRUE(start_config_watcher(*app).has_value());
  }
  ~WatchHarness() {
    if (auto w = app->state<ConfigWatcher>()) w->stop();
    shell::Store::forget_all_for_tests();
  }
  size_t changes() const { return host->events_named("config-changed").size(); }
  bool wait_changes(size_t n) const {
    return host->wait_for(
        [&](const std::vector<shell::RecordedEvent>& events) {
          return std::count_if(events.begin(), events.end(),
                               [](const auto& e) { return e.event == "config-changed"; }) >= static_cast<long>(n);
        },
        3s);
  }
  // Long enough for a quiet period and a read to have happened.
  static void settle() { std::this_thread::sleep_for(kConfigQuietPeriod * 3); }
};

TEST(ConfigWatcher, TwoQuickWritesGiveOneReload) {
  WatchHarness h;
  test::write_file(h.config_file(), R"({"a":2})");
  std::this_thread::sleep_for(50ms);
  test::write_file(h.config_file(), R"({"a":3,"b":true})");
  ASSERT_TRUE(h.wait_changes(1));
  WatchHarness::settle();
  EXPECT_EQ(h.changes(), 1u);
  EXPECT_EQ(h.store->entries(), (Json{{"a", 3}, {"b", true}}));
  auto ev = h.host->events_named("config-changed").front();
  EXPECT_EQ(ev.payload, (Json{{"a", 3}, {"b", true}}));
  EXPECT_EQ(ev.label, "main");
}

TEST(ConfigWatcher, OwnSaveGivesNoEvent) {
  WatchHarness h;
  h.store->set("b", "x");
  ASSERT_TRUE(h.store->save().has_value());
  h.store->set("c", 3);  // and one autosave
  WatchHarness::settle();
  WatchHarness::settle();
  EXPECT_EQ(h.changes(), 0u);
  EXPECT_EQ(Json::parse(test::read_file(h.config_file())), (Json{{"a", 1}, {"b", "x"}, {"c", 3}}));
}

TEST(ConfigWatcher, LocalAndExternalChangesBothSurvive) {
  struct Case {
    const char* why;
    bool local_first;
  } cases[] = {
      {"key set through the store during the quiet period", false},
      {"external edit while a save is pending", true},
  };
  for (const auto& c : cases) {
    WatchHarness h(R"({"a":1,"gone":0})");
    if (c.local_first) h.store->set("local", "mine");
    test::write_file(h.config_file(), R"({"a":1,"ext":"theirs"})");
    if (!c.local_first) {
      std::this_thread::sleep_for(30ms);
      h.store->set("local", "mine");
    }
    ASSERT_TRUE(h.wait_changes(1)) << c.why;
    WatchHarness::settle();
    const Json want{{"a", 1}, {"ext", "theirs"}, {"local", "mine"}};
    EXPECT_EQ(h.store->entries(), want) << c.why;
    EXPECT_EQ(Json::parse(test::read_file(h.config_file())), want) << c.why;
    EXPECT_EQ(h.changes(), 1u) << c.why;
  }
}

TEST(ConfigWatcher, UnusableEditsLeaveTheStoreAlone) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> edit;
  } cases[] = {
      {"not JSON", [](const fs::path& p) { test::write_file(p, "{ nope"); }},
      {"a JSON array", [](const fs::path& p) { test::write_file(p, "[1,2]"); }},
      {"nested 100,000 levels deep",
       [](const fs::path& p) {
         test::write_file(p, "{\"k\":" + std::string(99999, '[') + std::string(99999, ']') + "}");
       }},
      {"empty", [](const fs::path& p) { test::write_file(p, ""); }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"moved away", [](const fs::path& p) { fs::rename(p, p.string() + ".old"); }},
      {"replaced by a FIFO",
       [](const fs::path& p) {
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       }},
      {"replaced by a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
      {"another file of the folder", [](const fs::path& p) { test::write_file(p.parent_path() / "log_x.txt", "{}"); }},
  };
  for (const auto& c : cases) {
    WatchHarness h;
    c.edit(h.config_file());
    WatchHarness::settle();
    EXPECT_EQ(h.changes(), 0u) << c.why;
    EXPECT_EQ(h.store->entries(), (Json{{"a", 1}})) << c.why;
  }
}

// A save landing while the file is being taken in: the file read must be the one the comparison
// uses, or the store's own previous file looks like an edit and the newer value is taken back.
TEST(ConfigWatcher, SavesRacingTheTakeInAreNeverTakenBack) {
  test::AppHarness h;
  test::write_file(h.config_file(), R"({"n":0})");
  auto store = *open_config_store(*h.app);
  std::atomic<bool> done{false};
  std::atomic<int> taken_in{0};
  std::thread reader([&] {
    while (!done) {
      auto r = store->take_in_file();
      if (r && *r) ++taken_in;
    }
  });
  for (int i = 1; i <= 500; ++i) {
    ASSERT_EQ(store->get("n"), Json(i - 1)) << "an acknowledged save was taken back";
    store->set("n", i);
    ASSERT_TRUE(store->save().has_value());
  }
  done = true;
  reader.join();
  EXPECT_EQ(taken_in, 0) << "the store's own saves were taken for edits";
  EXPECT_EQ(store->get("n"), Json(500));
  EXPECT_EQ(Json::parse(test::read_file(h.config_file())), (Json{{"n", 500}}));
  shell::Store::forget_all_for_tests();
}

// The same with the real watcher: bursts of saves, each followed by a pause near the quiet period,
// so the watcher reads the file while the next burst saves. Then an edit by another program.
TEST(ConfigWatcher, OwnSavesGiveNoReloadButAnEditStillDoes) {
  WatchHarness h(R"({"n":0})");
  std::mt19937 rng(7);
  int n = 0;
  for (int burst = 0; burst < 12; ++burst) {
    for (int k = 0; k < 20; ++k) {
      ASSERT_EQ(h.store->get("n"), Json(n)) << "an acknowledged save was taken back";
      h.store->set("n", ++n);
      ASSERT_TRUE(h.store->save().has_value());
    }
    std::this_thread::sleep_for(kConfigQuietPeriod + std::chrono::milliseconds(rng() % 30));
  }
  WatchHarness::settle();
  EXPECT_EQ(h.changes(), 0u);
  EXPECT_EQ(h.store->get("n"), Json(n));
  EXPECT_EQ(Json::parse(test::read_file(h.config_file())), (Json{{"n", n}}));

  test::write_file(h.config_file(), R"({"n":-1,"ext":true})");
  ASSERT_TRUE(h.wait_changes(1));
  EXPECT_EQ(h.store->entries(), (Json{{"n", -1}, {"ext", true}}));
}

TEST(ConfigWatcher, BusyFolderDelaysTheReloadUntilQuiet) {
  WatchHarness h;
  auto previous = std::chrono::steady_clock::now();
  test::write_file(h.config_file(), R"({"a":5})");
  // Log lines in the same folder keep the quiet period from ending.
  const auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until) {
    const auto writing = std::chrono::steady_clock::now();
    test::write_file(h.config_dir() / "log_2026-01-01.txt", "line\n");
    std::this_thread::sleep_for(50ms);
    // The longest quiet the watcher can have seen runs from the start of the write before this
    // one. A loaded machine can stretch it past the quiet period; the reload is then due and proves
    // nothing.
    if (std::chrono::steady_clock::now() - previous >= 150ms) break;
    EXPECT_EQ(h.changes(), 0u);
    previous = writing;
  }
  ASSERT_TRUE(h.wait_changes(1));
  EXPECT_EQ(h.store->get("a"), Json(5));
}

TEST(ConfigWatcher, AtomicReplaceByAnotherToolIsTakenIn) {
  WatchHarness h;
  const auto tmp = h.config_dir() / "editor.swp";
  test::write_file(tmp, R"({"a":9})");
  fs::rename(tmp, h.config_file());
  ASSERT_TRUE(h.wait_changes(1));
  EXPECT_EQ(h.store->get("a"), Json(9));
}

}  // namespace
}  // namespace dz
