// The dispatcher: exact names, typed arguments, sync and async answers.
#include <gtest/gtest.h>

#include "shell/headless.hpp"
#include "src/core/dispatch.hpp"

namespace dz {
namespace {

using shell::Json;

struct Probe {
  int calls = 0;
};

DZ_COMMANDS(register_probe_commands) {
  table.sync("probe_sync_command", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(text, std::string, "text");
    DZ_OPT_ARG(count, uint32_t, "count");
    DZ_OPT_ARG(flag, bool, "flag");
    DZ_OPT_ARG(offset, int32_t, "offset");
    DZ_OPT_ARG(big, uint64_t, "big");
    DZ_OPT_ARG(list, std::vector<std::string>, "list");
    if (auto p = app.state<Probe>()) p->calls++;
    return Json{{"text", text},
                {"count", count ? Json(*count) : Json()},
                {"flag", flag ? Json(*flag) : Json()},
                {"offset", offset ? Json(*offset) : Json()},
                {"big", big ? Json(*big) : Json()},
                {"list", list ? Json(*list) : Json()},
                {"main", app.is_main_thread()}};
  });
  table.async("probe_async_command", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(fail_with, std::string, "failWith");
    if (!fail_with.empty()) return cmd::command_error({fail_with, "it failed"});
    return Json{{"main", app.is_main_thread()}};
  });
  // Bodies that let an exception escape: a library's own, and a JSON access on a missing key.
  auto throwing = [](cmd::App&, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    if (args.raw().value("kind", "") == "json") return Json(Json::object().at("missing"));
    throw std::runtime_error("the disk said no");
  };
  table.sync("probe_throwing_sync", throwing);
  table.async("probe_throwing_async", throwing);
}

struct Harness {
  shell::HeadlessHost* host;
  std::unique_ptr<shell::App> app;
  Harness() {
    auto h = std::make_unique<shell::HeadlessHost>();
    host = h.get();
    app = std::make_unique<shell::App>(std::move(h), shell::AppPaths{});
    app->set_dispatcher(cmd::dispatch_command);
    app->manage(std::make_shared<Probe>());
  }
};

TEST(Dispatcher, NamesMatchExactly) {
  Harness h;
  struct Case {
    std::string name;
    bool known;
  } cases[] = {
      {"probe_sync_command", true},
      {"Probe_sync_command", false},
      {"probe_sync_command ", false},
      {"probe_sync", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, c.name, Json{{"text", "x"}});
    ASSERT_TRUE(r.answered) << c.name;
    if (c.known) {
      EXPECT_TRUE(r.ok) << c.name;
    } else {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_NE(r.value.get<std::string>().find("not found"), std::string::npos) << c.name;
    }
  }
}

TEST(Dispatcher, ArgumentTable) {
  Harness h;
  struct Case {
    const char* why;
    Json args;
    bool ok;
    const char* key_in_error;
  } cases[] = {
      {"all present", Json{{"text", "a"}, {"count", 3}, {"flag", true}, {"offset", -2}, {"list", {"x", "y"}}}, true,
       ""},
      {"optional null", Json{{"text", "a"}, {"count", nullptr}}, true, ""},
      {"optional missing", Json{{"text", "a"}}, true, ""},
      {"required missing", Json::object(), false, "text"},
      {"required null", Json{{"text", nullptr}}, false, "text"},
      {"number for text", Json{{"text", 5}}, false, "text"},
      {"string for boolean", Json{{"text", "a"}, {"flag", "true"}}, false, "flag"},
      {"negative unsigned", Json{{"text", "a"}, {"count", -1}}, false, "count"},
      {"fraction for integer", Json{{"text", "a"}, {"count", 1.5}}, false, "count"},
      {"u32 overflow", Json{{"text", "a"}, {"count", 4294967296ULL}}, false, "count"},
      {"i32 underflow", Json{{"text", "a"}, {"offset", -2147483649LL}}, false, "offset"},
      {"u64 max", Json{{"text", "a"}, {"big", 18446744073709551615ULL}}, true, ""},
      {"list with a number", Json{{"text", "a"}, {"list", {"x", 1}}}, false, "list"},
      {"arguments not an object", Json::array(), false, "text"},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, "probe_sync_command", c.args);
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    if (!c.ok) {
      ASSERT_TRUE(r.value.is_string()) << c.why;
      EXPECT_NE(r.value.get<std::string>().find(std::string("`") + c.key_in_error + "`"), std::string::npos)
          << c.why << ": " << r.value.dump();
    }
  }
  // Only the calls that passed extraction ran the body.
  EXPECT_EQ(h.app->state<Probe>()->calls, 4);
}

TEST(Dispatcher, SyncRunsOnMainAsyncOnWorkers) {
  Harness h;
  auto s = shell::call(*h.app, "probe_sync_command", Json{{"text", "a"}});
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.value["main"].get<bool>());
  auto a = shell::call(*h.app, "probe_async_command", Json{{"failWith", ""}});
  ASSERT_TRUE(a.ok);
  EXPECT_FALSE(a.value["main"].get<bool>());
}

TEST(Dispatcher, CommandErrorIsAnObjectWithBothKeys) {
  Harness h;
  auto r = shell::call(*h.app, "probe_async_command", Json{{"failWith", "no_model"}});
  ASSERT_TRUE(r.answered);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, (Json{{"code", "no_model"}, {"message", "it failed"}}));
  EXPECT_EQ(command_error_to_value({"x", ""}), (Json{{"code", "x"}, {"message", ""}}));
}

TEST(Dispatcher, EscapingExceptionsBecomeErrorAnswers) {
  Harness h;
  struct Case {
    const char* command;
    const char* kind;
    const char* text;
  } cases[] = {
      {"probe_throwing_sync", "runtime", "the disk said no"},
      {"probe_throwing_async", "runtime", "the disk said no"},
      {"probe_throwing_sync", "json", "missing"},
      {"probe_throwing_async", "json", "missing"},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, c.command, Json{{"kind", c.kind}});
    ASSERT_TRUE(r.answered) << c.command << " " << c.kind;
    EXPECT_FALSE(r.ok) << c.command;
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    EXPECT_NE(r.value.get<std::string>().find(c.text), std::string::npos) << r.value.dump();
  }
  // The program still answers afterwards.
  EXPECT_TRUE(shell::call(*h.app, "probe_sync_command", Json{{"text", "x"}}).ok);
}

TEST(Dispatcher, EscapingExceptionsOfPluginCommandsBecomeErrorAnswers) {
  Harness h;
  h.app->add_plugin_command("probe", "throws", [](shell::App&, const shell::InvocationPtr&) {
    throw std::runtime_error("plugin body broke");
  });
  auto r = shell::call(*h.app, "plugin:probe|throws");
  ASSERT_TRUE(r.answered);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("plugin body broke"), std::string::npos) << r.value.dump();
}

TEST(Errors, DisplayTextIsTheOutermostMessage) {
  Error e = Error("permission denied")
                .context("create temporary config file")
                .context("rename temporary config file over the config file");
  EXPECT_EQ(e.message(), "rename temporary config file over the config file");
  EXPECT_EQ(e.chain(),
            "rename temporary config file over the config file: create temporary config file: permission denied");
}

}  // namespace
}  // namespace dz
