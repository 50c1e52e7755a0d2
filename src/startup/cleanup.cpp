/*
 * Sweeps what earlier runs left on disk, in separate steps that clean_startup_leftovers calls one
 * after another. A step finds candidates with a glob pattern or a folder listing, checks owner and
 * type through owned_lstat, and then unlinks the entry or removes its tree. Failures are logged
 * and not handed to the caller, so a step that gives up does not keep the next one from running.
 * The staged-file and record sweeps also compare modification times with a cutoff worked out once
 * at their start.
 */
#include "src/startup/cleanup.hpp"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/log.hpp"
#include "platform/text/utf8.hpp"
#include "src/core/app_info.hpp"
#include "src/core/error.hpp"
#include "src/files/commands.hpp"
#include "src/files/folders.hpp"
#include "src/handoff/transcribe.hpp"
#include "src/settings/config.hpp"
#include "src/startup/logging.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
constexpr const char* kCleanupTarget = "dividavido_zavozaduzo::startup_cleanup";

// At most one of the two fields is filled. A search without matches leaves both empty, so callers
// must test `error` to tell it from a failed search.
struct GlobResult {
  std::vector<std::string> matches;
  std::optional<std::string> error;
};

GlobResult run_glob(const std::string& pattern) {
  GlobResult out;
  glob_t g{};
  // GLOB_ERR stops the search at the first directory that cannot be read, so the caller gets an
  // error and not a partial list.
  const int rc = ::glob(pattern.c_str(), GLOB_ERR, nullptr, &g);
  if (rc == 0) {
    // Copied into strings because globfree releases the array and the names in it.
    for (size_t i = 0; i < g.gl_pathc; ++i) out.matches.emplace_back(g.gl_pathv[i]);
  } else if (rc != GLOB_NOMATCH) {
    out.error = rc == GLOB_NOSPACE ? "out of memory" : "read error while searching " + pattern;
  }
  ::globfree(&g);
  return out;
}

// The last remaining character is kept, so "/" stays "/" while "/tmp//" becomes "/tmp".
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

// Answers the error text, or nothing on success. A path that is already gone counts as success,
// since remove_all reports no error for it.
std::optional<std::string> remove_tree(const std::string& path) {
  std::error_code ec;
  // remove_all removes links inside the tree as links; it never descends through them.
  fs::remove_all(path, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// Both the current log's path and its folder must be known before anything is deleted: without the
// path, the log in use could not be told from the old ones.
void clean_old_logs(const shell::App& app) {
  DZ_DEBUG(kCleanupTarget, "clean old logs");
  auto current = log_file_path(app);
  if (!current) return log_error(current.error());
  auto folder = log_folder_path(app);
  if (!folder) return log_error(folder.error());
  const std::string text = folder->string();
  if (!text::is_valid_utf8(text)) return log_error(Error("tostr"));
  // Escaped, so a folder name with "[" or "*" is searched literally.
  const std::string pattern = escape_glob(text) + "/log*.txt";
  DZ_DEBUG(kCleanupTarget, "searching old logs in {}", pattern);
  auto found = run_glob(pattern);
  if (found.error) return log_error(Error(*found.error));
  for (const auto& m : found.matches) {
    // Paths are compared element by element as text: doubled separators make no difference, and
    // links are not resolved.
    if (fs::path(m) == *current) {
      DZ_DEBUG(kCleanupTarget, "Skip clean of current log path {}", m);
      continue;
    }
    struct stat st {};
    if (!owned_lstat(m, st) || S_ISDIR(st.st_mode)) continue;
    DZ_DEBUG(kCleanupTarget, "clean old log {}", m);
    // Here the first failed delete ends the sweep and the remaining old logs stay, while the other
    // sweeps log a failure and go on.
    if (::unlink(m.c_str()) != 0) return log_error(Error(std::strerror(errno)));
  }
}

void clean_legacy_temp_folders(const std::string& temp) {
  const std::string pattern = escape_glob(temp) + "/dividavido_zavozaduzo_temp*";
  DZ_DEBUG(kCleanupTarget, "searching legacy temp folders in {}", pattern);
  auto found = run_glob(pattern);
  if (found.error) return log_error(Error(*found.error));
  for (const auto& m : found.matches) {
    struct stat st {};
    // For a link to a folder lstat describes the link itself, so S_ISDIR is false and the link
    // stays.
    if (!owned_lstat(m, st) || !S_ISDIR(st.st_mode)) continue;
    DZ_DEBUG(kCleanupTarget, "Clean legacy folder {}", m);
    if (auto err = remove_tree(m)) log_error(Error(fmt::format("failed to delete {}: {}", m, *err)));
  }
}

// Removes entries of the staging folder that are past the age limit, and phone recordings of
// whatever age. Folders go with everything in them.
void clean_staged_files() {
  // Only the application's own folder is swept: a fall-back may be a folder others share.
  const fs::path own = staging_slot_path();
  const fs::path folder = staging_folder();
  if (folder != own) {
    DZ_DEBUG(kCleanupTarget, "staging folder fell back to {}; not sweeping it", folder.string());
    return;
  }
  const std::time_t now = std::time(nullptr);
  // With now = 1,000,000 and the limit of 86,400 seconds the cutoff is 913,600: an entry modified
  // at 913,599 goes, one at 913,600 stays. A clock at or below the limit gives 0 and not a
  // negative time.
  const std::time_t cutoff = now > kStagedMaxAge.count() ? now - kStagedMaxAge.count() : 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    DZ_WARN(kCleanupTarget, "cannot read staging folder {}: {}", folder.string(), std::strerror(errno));
    return;
  }
  // The names are gathered and the directory closed before anything is deleted, so the listing is
  // not read while its entries change.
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
    // For a folder this is its own time, which moves when entries directly inside it are added or
    // removed, not when an existing file in it is written to.
    if (st.st_mtime >= cutoff && !phone_recording) continue;
    DZ_DEBUG(kCleanupTarget, "Clean old staged file {}", path);
    std::optional<std::string> err;
    // unlink cannot remove a directory, so folders take the other way. A link ends up at unlink,
    // which removes the link and leaves its target.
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
  DZ_DEBUG(kCleanupTarget, "searching old files in {}", pattern);
  auto found = run_glob(pattern);
  if (found.error) return log_error(Error(*found.error));
  const fs::path staging = staging_slot_path();
  for (const auto& m : found.matches) {
    // The staging folder has its own rules in clean_staged_files. Should its name fit this
    // pattern, it must not be removed whole here, fresh files included.
    if (fs::path(m) == staging) {
      DZ_DEBUG(kCleanupTarget, "Skip deletion of {}", m);
      continue;
    }
    struct stat st {};
    // A link is never followed: its target may be anybody's folder.
    if (owned_lstat(m, st) && S_ISDIR(st.st_mode)) {
      DZ_DEBUG(kCleanupTarget, "Clean old folder {}", m);
      if (auto err = remove_tree(m)) log_error(Error(fmt::format("failed to delete {}: {}", m, *err)));
    } else {
      DZ_DEBUG(kCleanupTarget, "Skipping non-directory path {}", m);
    }
  }
}

// An unreadable folder and an empty one both give an empty list; `ok` tells them apart. After a
// failure errno is still the one set by opendir, and clean_record_temporaries relies on that.
std::vector<std::string> list_names(const fs::path& folder, bool& ok) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  ok = dir != nullptr;
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// The record a temporary file in the projects folder itself belongs to: "<x>.transcript.json".
std::optional<std::string> flat_record_of(std::string_view name) {
  static constexpr std::string_view kSuffix = ".transcript.json.";
  const size_t at = name.rfind(kSuffix);
  // With the suffix at position 0 there is no "<x>" in front of it, so the name belongs to no flat
  // record.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  // The suffix's last dot is cut off again. In "talk.transcript.json.ab12cd34.tmp" the suffix
  // starts at 4 and is 17 long, so the first 20 characters remain: "talk.transcript.json".
  return std::string(name.substr(0, at + kSuffix.size() - 1));
}

// With `flat` the record name is taken from each file's own name; otherwise it is the fixed
// "transcript.json" of a project folder. A folder that cannot be read is passed over without a log
// line.
void remove_old_temporaries(const fs::path& folder, std::time_t cutoff, bool flat) {
  bool ok = false;
  const auto names = list_names(folder, ok);
  if (!ok) return;
  for (const auto& name : names) {
    std::optional<std::string> record = flat ? flat_record_of(name) : std::optional<std::string>("transcript.json");
    if (!record || !is_record_temporary(name, *record)) continue;
    const std::string path = (folder / name).string();
    struct stat st {};
    // A regular file of ours only: never a link, never a folder.
    if (!owned_lstat(path, st) || !S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    DZ_DEBUG(kCleanupTarget, "Clean unfinished record write {}", path);
    if (::unlink(path.c_str()) != 0)
      log_error(Error(fmt::format("failed to delete {}: {}", path, std::strerror(errno))));
  }
}

}  // namespace

bool is_record_temporary(std::string_view name, std::string_view record) {
  // The length test comes first: it makes the index valid and leaves at least one character after
  // the dot. For "transcript.json", 15 long, a name needs 17 characters or more and a dot at index
  // 15.
  if (name.size() <= record.size() + 1 || !name.starts_with(record) || name[record.size()] != '.') return false;
  const std::string_view rest = name.substr(record.size() + 1);
  // An empty part is refused, so "tmp--5" does not pass. The predicates take unsigned char because
  // the <cctype> functions are undefined for negative values other than EOF.
  auto all = [](std::string_view s, auto pred) {
    if (s.empty()) return false;
    for (char c : s)
      if (!pred(static_cast<unsigned char>(c))) return false;
    return true;
  };
  // "<8 letters or digits>.tmp": the shell's atomic write.
  if (rest.size() == 12 && rest.ends_with(".tmp") &&
      all(rest.substr(0, 8), [](unsigned char c) { return std::islower(c) || std::isdigit(c); }))
    return true;
  // "tmp-<ms>-<n>": the page's older writes.
  if (!rest.starts_with("tmp-")) return false;
  // "tmp-1700000000-3" leaves "1700000000-3", split at the first dash into two runs of digits.
  // "tmp-12-3-4" fails, as its second part "3-4" holds a dash.
  const std::string_view nums = rest.substr(4);
  const size_t dash = nums.find('-');
  if (dash == std::string_view::npos) return false;
  auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  return all(nums.substr(0, dash), digit) && all(nums.substr(dash + 1), digit);
}

void clean_record_temporaries(const fs::path& projects_folder) {
  const std::time_t now = std::time(nullptr);
  const std::time_t cutoff = now > kRecordTempMaxAge.count() ? now - kRecordTempMaxAge.count() : 0;
  bool ok = false;
  const auto names = list_names(projects_folder, ok);
  if (!ok) {
    // A projects folder that does not exist is no cause for a warning. errno comes from the
    // opendir in list_names, so no other call may come between the two.
    if (errno != ENOENT)
      DZ_WARN(kCleanupTarget, "cannot read projects folder {}: {}", projects_folder.string(), std::strerror(errno));
    return;
  }
  DZ_DEBUG(kCleanupTarget, "searching unfinished record writes in {}", projects_folder.string());
  // The flat records first, then each real folder one level down; nothing deeper is searched.
  remove_old_temporaries(projects_folder, cutoff, true);
  for (const auto& name : names) {
    const fs::path child = projects_folder / name;
    struct stat st {};
    // Links are not followed: a project folder is a real folder of ours.
    if (owned_lstat(child.string(), st) && S_ISDIR(st.st_mode)) remove_old_temporaries(child, cutoff, false);
  }
}

std::optional<fs::path> projects_folder(const shell::App& app) {
  // Read from the file, not through the store: opening the store would set an unreadable file aside.
  if (auto file = config_file_path(app)) {
    std::ifstream in(*file, std::ios::binary);
    // With exceptions switched off, broken JSON gives a discarded value that is no object, and the
    // default folder is used.
    const auto settings = shell::Json::parse(in, nullptr, false);
    if (settings.is_object()) {
      // The key is one literal name with a dot in it, not a path into nested objects.
      if (auto v = settings.find("transcription.projectsPath"); v != settings.end() && v->is_string()) {
        const fs::path p = v->get<std::string>();
        // A relative path would depend on the working directory; it is passed over for the
        // default.
        if (p.is_absolute()) return p;
      }
    }
  }
  auto fallback = cmd::default_projects_path();
  if (!fallback) return std::nullopt;
  return *fallback;
}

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

// The temporary folder is looked up once, so both sweeps that use it search the same place. The
// record sweep is left out when no projects folder can be determined.
void clean_startup_leftovers(const shell::App& app) {
  clean_old_logs(app);
  const std::string temp = temp_folder_text();
  clean_legacy_temp_folders(temp);
  clean_staged_files();
  clean_updater_leftovers(temp);
  if (auto folder = projects_folder(app)) clean_record_temporaries(*folder);
}

}  // namespace dz
