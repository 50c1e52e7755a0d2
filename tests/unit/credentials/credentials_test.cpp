// The provider keys in a real Secret Service (run under tests/support/with-keyring.sh), and the
// in-memory fall-back on a desktop that has none.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "platform/log.hpp"
#include "shell/headless.hpp"
#include "src/credentials/provider_keys.hpp"

namespace dz {
namespace {

using shell::Json;

// Asks the Secret Service itself, past libsecret, for the items of a key name.
std::string search_items(const std::string& name) {
  const std::string command =
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.SearchItems \"{'setting': '" +
      name + "'}\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    ::pclose(p);
  }
  return out;
}

bool has_item(const std::string& name) {
  return search_items(name).find("/org/freedesktop/secrets/collection/") != std::string::npos;
}

struct KeysHarness {
  std::shared_ptr<platform::CredentialStore> store =
      std::make_shared<platform::CredentialStore>(credentials::kProviderKeySchema);
  std::unique_ptr<shell::App> app =
      std::make_unique<shell::App>(std::make_unique<shell::HeadlessHost>(), shell::AppPaths{});
  KeysHarness() { credentials::register_credentials_plugin(*app, store); }
  ~KeysHarness() { app->shutdown_workers(); }
  shell::CallResult call(const std::string& command, Json args = Json::object()) {
    return shell::call(*app, "plugin:credentials|" + command, std::move(args));
  }
};

struct CaptureSink final : log::Sink {
  explicit CaptureSink(std::vector<std::string>* out) : log::Sink(log::Filter::parse("warn")), out_(out) {}
  void write(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    out_->push_back(event.message);
  }
  std::vector<std::string>* out_;
  std::mutex mutex_;
};

TEST(SecretService, KeysLiveInTheSystemStore) {
  KeysHarness h;
  // The service answers a search with two lists of item paths, "(@ao [], @ao [])" when empty.
  ASSERT_EQ(search_items("claudeApiKey").rfind("(", 0), 0u)
      << "no Secret Service on this bus: " << search_items("claudeApiKey");
  struct Step {
    const char* why;
    std::string command;
    Json args;
    bool ok;
    Json answer = nullptr;  // checked when not null
  } steps[] = {
      {"nothing stored yet", "get", {{"name", "claudeApiKey"}}, true, ""},
      {"store the Claude key", "set", {{"name", "claudeApiKey"}, {"value", "sk-ant-one"}}, true},
      {"store the OpenAI key", "set", {{"name", "openaiApiKey"}, {"value", "sk-two"}}, true},
      {"read back", "get", {{"name", "claudeApiKey"}}, true, "sk-ant-one"},
      {"replace it", "set", {{"name", "claudeApiKey"}, {"value", "sk-ant-three"}}, true},
      {"the replacement", "get", {{"name", "claudeApiKey"}}, true, "sk-ant-three"},
      {"other key untouched", "get", {{"name", "openaiApiKey"}}, true, "sk-two"},
      {"a name that is no provider key", "get", {{"name", "login"}}, false},
      {"a value that is not text", "set", {{"name", "claudeApiKey"}, {"value", 3}}, false},
  };
  for (const auto& s : steps) {
    auto r = h.call(s.command, s.args);
    ASSERT_TRUE(r.answered) << s.why;
    EXPECT_EQ(r.ok, s.ok) << s.why << ": " << r.value;
    if (!s.answer.is_null()) {
      EXPECT_EQ(r.value, s.answer) << s.why;
    }
  }
  EXPECT_FALSE(h.store->in_memory());
  EXPECT_TRUE(has_item("claudeApiKey")) << "the item is in the Secret Service itself";
  EXPECT_TRUE(has_item("openaiApiKey"));

  // A fresh store (the next start) finds the key.
  platform::CredentialStore next(credentials::kProviderKeySchema);
  EXPECT_EQ(next.get("claudeApiKey").value(), std::optional<std::string>("sk-ant-three"));

  // An emptied key is removed, not stored empty.
  EXPECT_TRUE(h.call("set", {{"name", "openaiApiKey"}, {"value", ""}}).ok);
  EXPECT_FALSE(has_item("openaiApiKey"));

  // The reset removes both.
  EXPECT_TRUE(h.call("set", {{"name", "openaiApiKey"}, {"value", "sk-four"}}).ok);
  EXPECT_TRUE(h.call("clear").ok);
  EXPECT_FALSE(has_item("claudeApiKey"));
  EXPECT_FALSE(has_item("openaiApiKey"));
  EXPECT_EQ(h.call("get", {{"name", "claudeApiKey"}}).value, "");
}

TEST(NoSecretService, KeysStayInMemoryForThisRunWithAWarning) {
  std::vector<std::string> warnings;
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_unique<CaptureSink>(&warnings));
  ASSERT_TRUE(log::install(std::move(sinks)));
  {
    KeysHarness h;
    EXPECT_TRUE(h.call("set", {{"name", "claudeApiKey"}, {"value", "sk-ant-mem"}}).ok);
    EXPECT_TRUE(h.store->in_memory());
    EXPECT_EQ(h.call("get", {{"name", "claudeApiKey"}}).value, "sk-ant-mem");
    EXPECT_TRUE(h.call("clear").ok);
    EXPECT_EQ(h.call("get", {{"name", "claudeApiKey"}}).value, "");

    platform::CredentialStore next(credentials::kProviderKeySchema);
    EXPECT_EQ(next.get("claudeApiKey").value(), std::nullopt) << "nothing outlives the store that held it";
  }
  log::reset_for_tests();
  size_t said = 0;
  for (const auto& w : warnings) {
    if (w.find("kept in memory for this run only") != std::string::npos) ++said;
    EXPECT_EQ(w.find("sk-ant"), std::string::npos) << "a key reached the log: " << w;
  }
  EXPECT_EQ(said, 2u) << "one warning per store that fell back";
}

}  // namespace
}  // namespace dz
