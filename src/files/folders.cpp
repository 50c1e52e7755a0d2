/*
 * Chooses and prepares the folder for short-lived files, and finds ffmpeg and the models folder.
 * The staging path sits in a process-wide slot that is filled once, either by set_staging_folder
 * at start or by the first use, and later values do not replace it. Each request for the folder
 * then creates it if needed and checks it, turning to a private random-named folder when it cannot
 * be used. The slot and the private folder have a mutex each, and the code never holds both at
 * once.
 */
#include "src/files/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/local_time.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "src/core/app_info.hpp"
#include "src/settings/config.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
constexpr const char* kFoldersTarget = "dividavido_zavozaduzo::ffmpeg";

std::mutex g_slot_mutex;
std::optional<fs::path> g_staging;
std::mutex g_private_mutex;
std::optional<fs::path> g_private;
// Set once the slot's folder has passed the full check, which lets later calls skip the creation
// steps.
std::atomic<bool> g_verified{false};

// lstat does not follow links, so a link to a folder counts as no folder here.
bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// temp_directory_path reports an error when, for instance, TMPDIR names something that is not a
// folder; /tmp serves then.
fs::path temp_folder() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

std::string random_alnum(size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  // The generator is shared by all threads and drawing from it changes its state, so the lock
  // covers the whole string.
  std::lock_guard lock(m);
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[pick(rng)];
  return out;
}

std::string staging_prefix() { return std::string(app_info::kPackageName) + "-staging-"; }

// mkdtemp: created atomically with mode 0700, so no other user can own or plant the name.
std::optional<fs::path> make_private_dir(const fs::path& parent) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (parent / (staging_prefix() + random_alnum(10) + "XXXXXX")).string();
    // mkdtemp writes the final name over the six X characters in place, so `tmpl` holds the real
    // path afterwards. When all eight attempts fail, as in a parent without write permission, the
    // caller gets nullopt and tries elsewhere.
    if (::mkdtemp(tmpl.data()) != nullptr) return fs::path(tmpl);
  }
  return std::nullopt;
}

fs::path init_staging_folder() { return fallback_staging_folder(); }

}  // namespace

fs::path create_private_staging_dir() {
  if (auto p = make_private_dir(temp_folder())) return *p;
  // The shared temporary folder itself is never the answer: others can read and plant files there.
  if (auto rt = platform::runtime_dir()) {
    if (auto p = make_private_dir(*rt)) return *p;
  }
  // The path returned here has not been created. The caller still gets a value, and the failure
  // shows when it tries to put a file there.
  auto unusable = temp_folder() / (staging_prefix() + random_alnum(16));
  DZ_ERROR(kFoldersTarget, "could not create a private staging folder; {} will not be usable", unusable.string());
  return unusable;
}

// The lock is held while the folder is made, so threads arriving together share one folder instead
// of making several. An unusable path is kept in the same way.
fs::path private_staging_folder() {
  std::lock_guard lock(g_private_mutex);
  if (!g_private) g_private = create_private_staging_dir();
  return *g_private;
}

fs::path fallback_staging_folder() {
  // XDG_DATA_HOME when absolute, else HOME/.local/share: the same place the shell would choose.
  if (auto data = platform::data_home()) return *data / std::string(app_info::kIdentifier) / "staging";
  return private_staging_folder();
}

void set_staging_folder(const shell::App& app) {
  fs::path candidate;
  if (app.paths().local_data_dir) {
    // The local data folder, not the cache: a desktop may empty the cache while an unsaved
    // recording sits in staging.
    candidate = *app.paths().local_data_dir / "staging";
  } else {
    DZ_ERROR(kFoldersTarget, "no app cache dir, using the fallback staging folder: {}",
             "the local data folder cannot be resolved");
    candidate = fallback_staging_folder();
  }
  // The candidate is worked out before this lock is taken, because the fall-back may need the
  // private folder's mutex.
  std::lock_guard lock(g_slot_mutex);
  if (!g_staging) {
    g_staging = candidate;
    return;
  }
  // Both paths are normalised first, so a mere difference in spelling, such as "/a/./staging" and
  // "/a/staging", brings no warning.
  if (g_staging->lexically_normal() != candidate.lexically_normal())
    DZ_WARN(kFoldersTarget, "staging folder was used before it was initialised; keeping {}", g_staging->string());
}

fs::path staging_slot_path() {
  std::unique_lock lock(g_slot_mutex);
  if (!g_staging) {
    // The value is computed without the lock, so another thread may fill the slot meanwhile. The
    // second test keeps that first value, and every caller gets the same path.
    lock.unlock();
    auto value = init_staging_folder();
    lock.lock();
    if (!g_staging) g_staging = value;
  }
  return *g_staging;
}

fs::path staging_folder() {
  const fs::path path = staging_slot_path();
  // The flag alone is not enough: the folder may have been removed or replaced since. The lstat is
  // repeated on each call, and when it fails the steps below run again.
  if (g_verified.load() && is_real_folder(path)) return path;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::string failure;
  // Only the last level is made with mkdir, which does not follow a link of that name but reports
  // EEXIST. That is no failure yet; the check below decides whether what exists is a real folder.
  if (!ec && ::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) failure = errno_error().message();
  if (ec) failure = ec.message();
  if (failure.empty()) {
    if (is_real_folder(path)) {
      g_verified.store(true);
      return path;
    }
    failure = "not a directory (or a symlink)";
  }
  DZ_ERROR(kFoldersTarget, "staging folder {} is unusable: {}", path.string(), failure);
  return private_staging_folder();
}

std::string timestamp_for_filename() { return platform::local_time_text("%Y-%m-%d %H-%M-%S"); }

std::optional<fs::path> find_ffmpeg() {
  // The working directory is not searched: a link launch chooses it, and a program planted
  // there would run.
  if (auto p = platform::find_on_path("ffmpeg")) return p;
  if (auto exe = platform::current_exe()) {
    auto beside = exe->parent_path() / "ffmpeg";
    std::error_code ec;
    if (fs::exists(beside, ec)) return beside;
  }
  return std::nullopt;
}

std::string ffmpeg_path_string() {
  auto p = find_ffmpeg();
  return p ? p->string() : std::string();
}

// A setting that is absent or not a string falls through to the local data folder itself, with no
// subfolder added. A config store that cannot be opened is an error, not a reason for the default.
Result<fs::path> resolve_models_folder(const shell::App& app) {
  auto store = open_config_store(app);
  if (!store) return std::unexpected(store.error());
  if (auto v = (*store)->get("models_folder"); v && v->is_string()) {
    fs::path p = v->get<std::string>();
    DZ_DEBUG("dividavido_zavozaduzo::cmd::app", "models folder: \"{}\"", p.string());
    return p;
  }
  if (!app.paths().local_data_dir)
    return fail("Can't get data directory", Error("the local data folder cannot be resolved"));
  return *app.paths().local_data_dir;
}

void reset_staging_for_tests() {
  {
    std::lock_guard lock(g_slot_mutex);
    g_staging.reset();
  }
  {
    std::lock_guard lock(g_private_mutex);
    g_private.reset();
  }
  g_verified.store(false);
}

}  // namespace dz
