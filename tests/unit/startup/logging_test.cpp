// Logging: the filter directives, the file sink's lines under many threads, and the start-up lines.
#include <gtest/gtest.h>

#include <thread>

#include "platform/log.hpp"
#include "src/startup/logging.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

using log::Filter;
using log::Level;
using test::AppHarness;
using test::ScopedEnv;

TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool pass;
    const char* why;
  } cases[] = {
      {"", Level::Error, "anything", true, "no directive: errors pass"},
      {"", Level::Warn, "dividavido_zavozaduzo", false, "no directive: nothing else"},
      {"dividavido_zavozaduzo=DEBUG", Level::Debug, "dividavido_zavozaduzo::setup", true, "prefix"},
      {"dividavido_zavozaduzo=DEBUG", Level::Trace, "dividavido_zavozaduzo::setup", false, "above the level"},
      {"dividavido_zavozaduzo=DEBUG", Level::Error, "hyper::client", false, "no directive matches"},
      {"info", Level::Info, "hyper::client", true, "bare level covers every target"},
      {"info", Level::Debug, "dividavido_zavozaduzo", false, "bare level caps"},
      {"warn,dividavido_zavozaduzo::server=trace", Level::Trace, "dividavido_zavozaduzo::server::process", true,
       "longer target wins"},
      {"warn,dividavido_zavozaduzo::server=trace", Level::Info, "dividavido_zavozaduzo::setup", false, "falls back"},
      {"dividavido_zavozaduzo::setup", Level::Trace, "dividavido_zavozaduzo::setup", true, "bare target: all levels"},
      {"info,bogus=loud", Level::Info, "x", true, "invalid directive ignored"},
      {"bogus=loud", Level::Error, "x", true, "only invalid: errors pass"},
      {"bogus=loud", Level::Warn, "x", false, "only invalid: nothing else"},
      {"INFO", Level::Info, "x", true, "levels ignore case"},
      {"x=off", Level::Error, "x::y", false, "off"},
      {"error,[transcribe]=debug", Level::Debug, "x", false, "span directive outside the span"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.pass) << c.why << " [" << c.directives << "]";
  }
}

TEST(LogFilter, SpanDirectivesApplyInsideMatchingSpans) {
  std::vector<log::SpanRecord> spans{{"request", {{"id", 7}, {"kind", "load"}}}, {"inner", {}}};
  struct Case {
    const char* directives;
    bool pass;
  } cases[] = {
      {"error,[request]=debug", true},
      {"error,[other]=debug", false},
      {"error,[request{id=7}]=debug", true},
      {"error,[request{id=8}]=debug", false},
      {"error,[request{kind=load,id=7}]=debug", true},
      {"error,[{kind}]=debug", true},
      {"error,srv[request]=debug", true},
      {"error,other[request]=debug", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(Level::Debug, "srv::x", &spans), c.pass) << c.directives;
  }
}

std::vector<nlohmann::ordered_json> json_lines(const std::string& text, size_t* bad = nullptr) {
  std::vector<nlohmann::ordered_json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    auto j = nlohmann::ordered_json::parse(text.substr(start, nl - start), nullptr, false);
    if (j.is_discarded()) {
      if (bad) ++*bad;
    } else {
      out.push_back(std::move(j));
    }
    start = nl + 1;
  }
  return out;
}

struct LoggingTest : ::testing::Test {
  void TearDown() override { log::reset_for_tests(); }
};

TEST_F(LoggingTest, StartLinesAndFileFilter) {
  struct Case {
    std::optional<std::string> variable;
    std::string level_line;
    bool own_debug_in_file;
    bool library_info_in_file;
    bool library_error_in_file;
  } cases[] = {
      {std::nullopt, "dividavido_zavozaduzo=DEBUG", true, false, false},
      {"info", "info", false, true, true},
      {"", "", false, false, true},                                     // no directive at all: errors of every target
      {"\xff\xfe", "dividavido_zavozaduzo=DEBUG", true, false, false},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    AppHarness h;
    ScopedEnv env(kLogFilterVar, c.variable);
    ASSERT_TRUE(try_init_logging(*h.app).has_value());
    DZ_DEBUG("dividavido_zavozaduzo::probe", "own debug");
    DZ_INFO("hyper::client", "library info");
    DZ_ERROR("hyper::client", "library error");
    auto path = log_file_path(*h.app);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->filename().string().rfind("log_", 0), 0u);
    auto lines = json_lines(test::read_file(*path));
    std::vector<std::string> messages;
    for (const auto& l : lines) messages.push_back(l["fields"]["message"].get<std::string>());
    const std::string why = c.variable ? "variable [" + *c.variable + "]" : "unset";
    if (c.own_debug_in_file) {
      ASSERT_GE(messages.size(), 2u) << why;
      EXPECT_EQ(messages[0], "LEVEL " + c.level_line) << why;
      EXPECT_EQ(messages[1], "Setup logging to file at " + path->string()) << why;
    }
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_EQ(has("own debug"), c.own_debug_in_file) << why;
    EXPECT_EQ(has("library info"), c.library_info_in_file) << why;
    EXPECT_EQ(has("library error"), c.library_error_in_file) << why;
    log::reset_for_tests();
  }
}

TEST_F(LoggingTest, TwoStartsAppendToOneFile) {
  AppHarness h;
  ScopedEnv env(kLogFilterVar, std::nullopt);
  ASSERT_TRUE(try_init_logging(*h.app).has_value());
  log::reset_for_tests();
  ASSERT_TRUE(try_init_logging(*h.app).has_value());
  auto lines = json_lines(test::read_file(*log_file_path(*h.app)));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2]["fields"]["message"], "LEVEL dividavido_zavozaduzo=DEBUG");
}

TEST_F(LoggingTest, UnopenableFileNamesThePath) {
  AppHarness h(false);
  // A file where the config folder should be: the log file cannot be created inside it.
  fs::create_directories(h.config_dir().parent_path());
  test::write_file(h.config_dir(), "not a folder");
  auto r = try_init_logging(*h.app);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("failed to open file at " + h.config_dir().string()), std::string::npos);
  EXPECT_EXIT(init_logging(*h.app), ::testing::ExitedWithCode(1), "failed to open file at");
}

TEST_F(LoggingTest, ManyThreadsKeepEveryLineWhole) {
  AppHarness h;
  ScopedEnv env(kLogFilterVar, "trace");
  ASSERT_TRUE(try_init_logging(*h.app).has_value());
  constexpr int kThreads = 16, kLines = 2000;
  const std::string long_text(3000, 'x');  // past a pipe's atomic size, so only one write keeps it whole
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &long_text] {
      log::Span span("worker", {{"n", t}});
      for (int i = 0; i < kLines; ++i) {
        DZ_INFO("dividavido_zavozaduzo::probe", "thread {} line {} \"quoted\" \xe2\x82\xac \xff {}", t, i,
                i % 100 == 0 ? long_text : std::string());
      }
    });
  }
  for (auto& th : threads) th.join();
  DZ_INFO("dividavido_zavozaduzo::probe", "outside");
  log::reset_for_tests();
  size_t bad = 0;
  auto lines = json_lines(test::read_file(*log_file_path(*h.app)), &bad);
  EXPECT_EQ(bad, 0u);
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines + 1);
  const auto& in_span = lines[5];
  std::vector<std::string> keys;
  for (auto it = in_span.begin(); it != in_span.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "span", "spans"}));
  EXPECT_EQ(in_span["span"]["name"], "worker");
  EXPECT_EQ(in_span["spans"].size(), 1u);
  const auto ts = in_span["timestamp"].get<std::string>();
  EXPECT_EQ(ts.size(), 27u) << ts;  // 2026-12-14T09:30:01.123456Z
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_FALSE(lines.back().contains("span"));
  EXPECT_FALSE(lines.back().contains("spans"));
}

}  // namespace
}  // namespace dz
