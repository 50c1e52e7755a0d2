// The agent-skill installer and the program paths that the skill text mentions.
#include "src/desktop/agent_skill.hpp"

#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/launcher_program.hpp"
#include "src/files/program_locations.hpp"

namespace dz {

namespace {

namespace fs = std::filesystem;

// Writes the text it is given to SKILL.md under a coding agent's folder in the user's home, and
// answers where the server and the app program are. The install command finds the home folder
// first and hands it to install_agent_skill_at, which maps the target name to a folder, creates
// the tree and replaces the file. A file failure comes back as a short text; its path and system
// reason go only to the debug log. Nothing is kept between calls.
constexpr const char* kAgentSkillTarget = "dividavido_zavozaduzo::agent_skill";
constexpr const char* kSkillFolder = "dividavido-transcribe";

// $HOME when it is absolute, else the account's home folder.
std::optional<fs::path> home_folder() {
  if (auto home = platform::env("HOME"); home && fs::path(*home).is_absolute()) return fs::path(*home);
  // sysconf answers -1 when the system names no size, hence the fallback below.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  // The strings of pw point into buf, so buf has to live until pw_dir has been copied into the
  // returned path.
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
  // tested. A relative folder is refused because it would depend on the working directory.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute())
    return fs::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace

// The answers are views of string literals, so they stay valid for the whole run. The caller's
// text is only compared and never becomes part of a path.
std::optional<std::string_view> agent_home_folder(std::string_view target) {
  if (target == "claude") return ".claude";
  if (target == "codex") return ".codex";
  return std::nullopt;
}

Result<fs::path> install_agent_skill_at(const fs::path& home, std::string_view target, std::string_view contents) {
  auto agent = agent_home_folder(target);
  if (!agent) return fail("unknown agent target: " + std::string(target));
  // With home /home/u and target "codex" this is /home/u/.codex/skills/dividavido-transcribe.
  const fs::path folder = home / *agent / "skills" / kSkillFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Something other than a directory at this path becomes an error too, so both cases share the
  // report below. The test follows links, so a link to a directory passes.
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    DZ_DEBUG(kAgentSkillTarget, "cannot create {}: {}", folder.string(), ec.message());
    return fail("create the agent skill folder");
  }
  // Through a temporary file and a rename: a full disk or a crash leaves the old skill whole.
  const fs::path file = folder / "SKILL.md";
  if (auto written = platform::replace_file_atomically(file, contents); !written) {
    DZ_DEBUG(kAgentSkillTarget, "{}", written.error().describe(file).message());
    return fail("write the agent skill file");
  }
  DZ_DEBUG(kAgentSkillTarget, "installed the agent skill to {}", file.string());
  return file;
}

namespace cmd {

DZ_COMMANDS(register_agent_skill_commands) {
  table.sync("install_agent_skill", [](App&, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(target, std::string, "target");
    DZ_ARG(contents, std::string, "contents");
    auto home = home_folder();
    if (!home) return text_error("resolve the home directory");
    auto file = install_agent_skill_at(*home, target, contents);
    if (!file) return text_error(file.error());
    return Json(file->string());
  });

  // Never fails: a path that cannot be found is null.
  table.sync("get_agent_paths", [](App& app, const Args&, const shell::Invocation&) -> Reply {
    auto server = server_binary_path(app);
    auto exe = launcher_program();
    return Json{{"server", server ? Json(server->string()) : Json()}, {"app", exe ? Json(exe->string()) : Json()}};
  });
}

}  // namespace cmd
}  // namespace dz
