// The agent-skill installer and the agent paths, called as a page calls them.
#include <set>

#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "tests/support/headless_home.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::AppHarness;
using testing::read_file;
using testing::write_file;

fs::path skill_file(const fs::path& home, const char* agent_folder) {
  return home / agent_folder / "skills" / "dividavido-transcribe" / "SKILL.md";
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(AgentSkill, InstallsForEachAgentAndAnswersThePath) {
  AppHarness h;
  const std::string text = "---\nname: dividavido-transcribe\n---\n# Transcribe ✓\r\nلغة\n";
  struct Case {
    const char* target;
    const char* folder;
  } cases[] = {{"claude", ".claude"}, {"codex", ".codex"}};
  for (const auto& c : cases) {
    auto r = h.call("install_agent_skill", {{"target", c.target}, {"contents", text}});
    ASSERT_TRUE(r.ok) << c.target << ": " << r.value;
    const fs::path file = skill_file(h.home.root, c.folder);
    EXPECT_EQ(r.value, Json(file.string())) << c.target;
    EXPECT_EQ(read_file(file), text) << c.target << ": written byte for byte";
    EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"SKILL.md"}) << c.target;
  }
}

TEST(AgentSkill, OverwritesTheWholeFileAndEmptyContentsAreWrittenAsGiven) {
  AppHarness h;
  const fs::path file = skill_file(h.home.root, ".claude");
  write_file(file, std::string(4096, 'x'));
  struct Case {
    const char* why;
    std::string contents;
  } cases[] = {
      {"shorter text replaces a longer file whole", "new skill\n"},
      {"the same text again", "new skill\n"},
      {"empty contents", ""},
  };
  for (const auto& c : cases) {
    auto r = h.call("install_agent_skill", {{"target", "claude"}, {"contents", c.contents}});
    ASSERT_TRUE(r.ok) << c.why << ": " << r.value;
    EXPECT_EQ(read_file(file), c.contents) << c.why;
    EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"SKILL.md"}) << c.why << ": temporary file left";
  }
}

TEST(AgentSkill, FailuresAnswerTheirTexts) {
  struct Case {
    const char* why;
    Json args;
    std::function<void(const fs::path& home)> prepare;
    std::string error;
  } cases[] = {
      {"unknown target", {{"target", "gemini"}, {"contents", "x"}}, nullptr, "unknown agent target: gemini"},
      {"targets compare with case", {{"target", "Claude"}, {"contents", "x"}}, nullptr, "unknown agent target: Claude"},
      {"empty target", {{"target", ""}, {"contents", "x"}}, nullptr, "unknown agent target: "},
      {"the agent folder is a file",
       {{"target", "claude"}, {"contents", "x"}},
       [](const fs::path& home) { write_file(home / ".claude", "not a folder"); },
       "create the agent skill folder"},
      {"the skill folder is a file",
       {{"target", "codex"}, {"contents", "x"}},
       [](const fs::path& home) { write_file(home / ".codex/skills/dividavido-transcribe", "file"); },
       "create the agent skill folder"},
      {"the skill file is a folder",
       {{"target", "claude"}, {"contents", "x"}},
       [](const fs::path& home) { write_file(skill_file(home, ".claude") / "keep", "k"); },
       "write the agent skill file"},
  };
  for (const auto& c : cases) {
    AppHarness h;
    if (c.prepare) c.prepare(h.home.root);
    auto r = h.call("install_agent_skill", c.args);
    EXPECT_FALSE(r.ok) << c.why;
    EXPECT_EQ(r.value, Json(c.error)) << c.why;
  }
  AppHarness h;
  (void)h.call("install_agent_skill", {{"target", "nobody"}, {"contents", "x"}});
  EXPECT_FALSE(fs::exists(h.home.root / "nobody")) << "nothing is created for an unknown target";
  auto missing = h.call("install_agent_skill", {{"target", "claude"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("contents"), std::string::npos) << missing.value;
}

TEST(AgentSkill, AFailedWriteLeavesTheOldSkillWhole) {
  AppHarness h;
  const fs::path file = skill_file(h.home.root, ".claude");
  write_file(file, "old skill\n");
  for (auto step : {platform::ReplaceStep::Write, platform::ReplaceStep::Sync, platform::ReplaceStep::Rename}) {
    platform::fail_next_replace_for_tests(file, step, ENOSPC);
    auto r = h.call("install_agent_skill", {{"target", "claude"}, {"contents", "a new, longer skill text\n"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("write the agent skill file"));
    EXPECT_EQ(read_file(file), "old skill\n");
    EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"SKILL.md"}) << "temporary file left";
  }
}

TEST(AgentPaths, AnswersBothPathsOrNullAndNeverFails) {
  AppHarness h;
  auto r = h.call("get_agent_paths");
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(r.value.is_object());
  EXPECT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value["app"], Json(platform::current_exe()->string()));
  ASSERT_TRUE(r.value.contains("server"));
  EXPECT_TRUE(r.value["server"].is_null() || r.value["server"].is_string()) << r.value;
}

}  // namespace
}  // namespace dz
