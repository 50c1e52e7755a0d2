// Places the skill description that the front end composes where a coding agent looks for its
// skills: <home>/.claude or <home>/.codex, then skills/dividavido-transcribe/SKILL.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace dz {

// The agent's folder in the home folder for "claude" and "codex" (exact names); none otherwise.
std::optional<std::string_view> agent_home_folder(std::string_view target);

// Writes `contents` as the skill file of `target` under `home` and answers the file's path. The
// file is replaced whole, never left half-written.
Result<std::filesystem::path> install_agent_skill_at(const std::filesystem::path& home, std::string_view target,
                                                     std::string_view contents);

}  // namespace dz
