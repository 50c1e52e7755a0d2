#include "src/startup/cleanup.hpp"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/log.hpp"
#include "platform/text/utf8.hpp"
#include "src/core/app_info.hpp"
#include "src/core/error.hpp"
#include "src/files/folders.hpp"
#include "src/handoff/transcribe.hpp"
#include "src/startup/logging.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dividavido_zavozaduzo::startup_cleanup";

struct GlobResult {
  std::vector<std::string> matches;
  std::optional<std::string> error;
};

GlobResult run_glob(const std::string& pattern) {
  GlobResult out;
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), GLOB_ERR, nullptr, &g);
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.matches.emplace_back(g.gl_pathv[i]);
  } else if (rc != GLOB_NOMATCH) {
    out.error = rc == GLOB_NOSPACE ? "out of memory" : "read error while searching " + pattern;
  }
  ::globfree(&g);
  return out;
}

std::string trim_separators(std::string_view s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return std::string(s);
}

std::string temp_folder_text() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  const std::string s = ec ? std::string("/tmp") : t.string();
  return text::is_valid_utf8(s) ? s : std::string();
}

// Only what this user owns, seen without following a link at the top.
bool owned_lstat(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

std::optional<std::string> remove_tree(const std::string& path) {
  std::error_code ec;
  // remove_all removes links inside the tree as links; it never descends through them.
  fs::remove_all(path, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

void clean_old_logs(const shell::App& app) {
  DZ_DEBUG(kTarget, "clean old logs");
  auto current = log_file_path(app);
  if (!current) return log_error(current.error());
  auto folder = log_folder_path(app);
  if (!folder) return log_error(folder.error());
  const std::string text = folder->string();
  if (!text::is_valid_utf8(text)) return log_error(Error("tostr"));
  // Escaped, so a folder name with "[" or "*" is searched literally.
  const std::string pattern = escape_glob(text) + "/log*.txt";
  DZ_DEBUG(kTarget, "searching old logs in {}", pattern);
  auto found = run_glob(pattern);
  if (found.error) return log_error(Error(*found.error));
  for (const auto& m : found.matches) {
    if (fs::path(m) == *current) {
      DZ_DEBUG(kTarget, "Skip clean of current log path {}", m);
      continue;
    }
    struct stat st {};
    if (!owned_lstat(m, st) || S_ISDIR(st.st_mode)) continue;
    DZ_DEBUG(kTarget, "clean old log {}", m);
    if (::unlink(m.c_str()) != 0) return log_error(Error(std::strerror(errno)));
  }
}

void clean_legacy_temp_folders(const std::string& temp) {
  const std::string pattern = escape_glob(temp) + "/dividavido_zavozaduzo_temp*";
  DZ_DEBUG(kTarget, "searching legacy temp folders in {}", pattern);
  auto found = run_glob(pattern);
  if (found.error) return log_error(Error(*found.error));
  for (const auto& m : found.matches) {
    struct stat st {};
    if (!owned_lstat(m, st) || !S_ISDIR(st.st_mode)) continue;
    DZ_DEBUG(kTarget, "Clean legacy folder {}", m);
    if (auto err = remove_tree(m)) log_error(Error(fmt::format("failed to delete {}: {}", m, *err)));
  }
}

void clean_staged_files() {
  // Only the application's own folder is swept: a fall-back may be a folder others share.
  const fs::path own = staging_slot_path();
  const fs::path folder = staging_folder();
  if (folder != own) {
    DZ_DEBUG(kTarget, "staging folder fell back to {}; not sweeping it", folder.string());
    return;
  }
  const std::time_t now = std::time(nullptr);
  const std::time_t cutoff = now > kStagedMaxAge.count() ? now - kStagedMaxAge.count() : 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    DZ_WARN(kTarget, "cannot read staging folder {}: {}", folder.string(), std::strerror(errno));
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string path = (folder / name).string();
    struct stat st {};
    if (!owned_lstat(path, st)) continue;
    // A phone's recording from an earlier run: its phone keeps the audio and the project (if one
    // was saved) its copy; nothing receives a recording before this sweep.
    const bool phone_recording = S_ISREG(st.st_mode) && handoff::is_recording_name(name);
    if (st.st_mtime >= cutoff && !phone_recording) continue;
    DZ_DEBUG(kTarget, "Clean old staged file {}", path);
    std::optional<std::string> err;
    if (S_ISDIR(st.st_mode)) {
      err = remove_tree(path);
    } else if (::unlink(path.c_str()) != 0) {
      err = std::strerror(errno);
    }
    if (err) log_error(Error(fmt::format("failed to delete {}: {}", path, *err)));
  }
}

void clean_updater_leftovers(const std::string& temp) {
  const std::string pattern = escape_glob(temp) + "/" + app_info::kPackageName + "*-updater*";
  DZ_DEBUG(kTarget, "searching old files in {}", pattern);
  auto found = run_glob(pattern);
  if (found.error) return log_error(Error(*found.error));
  const fs::path staging = staging_slot_path();
  for (const auto& m : found.matches) {
    if (fs::path(m) == staging) {
      DZ_DEBUG(kTarget, "Skip deletion of {}", m);
      continue;
    }
    struct stat st {};
    // A link is never followed: its target may be anybody's folder.
    if (owned_lstat(m, st) && S_ISDIR(st.st_mode)) {
      DZ_DEBUG(kTarget, "Clean old folder {}", m);
      if (auto err = remove_tree(m)) log_error(Error(fmt::format("failed to delete {}: {}", m, *err)));
    } else {
      DZ_DEBUG(kTarget, "Skipping non-directory path {}", m);
    }
  }
}

}  // namespace

std::string escape_glob(std::string_view folder) {
  std::string out;
  for (char c : trim_separators(folder)) {
    if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void clean_startup_leftovers(const shell::App& app) {
  clean_old_logs(app);
  const std::string temp = temp_folder_text();
  clean_legacy_temp_folders(temp);
  clean_staged_files();
  clean_updater_leftovers(temp);
}

}  // namespace dz
