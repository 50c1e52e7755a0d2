#include "shell/store.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/json/strict_json.hpp"
#include "platform/local_time.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text/utf8.hpp"

namespace dz::shell {
namespace {

constexpr const char* kStoreTarget = "dividavido_zavozaduzo::store";

std::mutex g_registry_mutex;
std::map<std::filesystem::path, std::shared_ptr<Store>>& registry() {
  static auto* r = new std::map<std::filesystem::path, std::shared_ptr<Store>>();
  return *r;
}

// What is at the settings path: nothing, the text of a regular file, or why the path cannot be a
// settings file.
struct FileRead {
  std::optional<std::string> text;
  std::optional<std::string> unfit;
};

Result<FileRead> read_file(const std::filesystem::path& p) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that never comes.
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return FileRead{};
    return fail("open " + p.string(), errno_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("open " + p.string(), errno_error());
  // A device (/dev/zero), a folder or a FIFO never ends or never holds settings.
  if (!S_ISREG(st.st_mode)) return FileRead{.text = std::nullopt, .unfit = "it is not a regular file"};
  const auto too_large = [] { return fmt::format("it is larger than {} bytes", kMaxSettingsFileBytes); };
  if (static_cast<uintmax_t>(st.st_size) > kMaxSettingsFileBytes)
    return FileRead{.text = std::nullopt, .unfit = too_large()};
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + p.string(), errno_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Grown since the fstat.
    if (out.size() > kMaxSettingsFileBytes) return FileRead{.text = std::nullopt, .unfit = too_large()};
  }
  return FileRead{.text = std::move(out), .unfit = std::nullopt};
}

std::string corrupt_suffix() { return platform::local_time_text("%Y%m%d-%H%M%S"); }

}  // namespace

Result<nlohmann::json> parse_settings_object(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return fail("the settings file is empty");
  if (text[i] != '{') return fail("the settings file does not hold a JSON object");
  if (!json::nesting_within(text, kMaxSettingsDepth)) {
    return fail(fmt::format("the settings file nests values more than {} levels deep", kMaxSettingsDepth));
  }
  auto j = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the settings file is not valid JSON");
  return j;
}

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path, std::chrono::milliseconds autosave) {
  std::lock_guard lock(g_registry_mutex);
  auto& r = registry();
  if (auto it = r.find(path); it != r.end()) return it->second;
  std::shared_ptr<Store> store(new Store(path, autosave));
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error().context("failed to read the settings file"));
  std::optional<std::string> broken = file->unfit;
  if (file->text) {
    if (auto parsed = parse_settings_object(*file->text)) {
      store->data_ = *parsed;
      store->synced_ = *parsed;
    } else {
      broken = parsed.error().message();
    }
  }
  if (broken) {
    // A broken file must not lock the user out on every start: keep it aside, start empty.
    auto aside = path;
    aside += ".corrupt-" + corrupt_suffix();
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    store->open_warning_ =
        "settings file " + path.string() + " could not be read (" + *broken + "); set aside as " + aside.string();
    if (ec) *store->open_warning_ += " failed: " + ec.message();
    DZ_WARN(kStoreTarget, "{}", *store->open_warning_);
  }
  r[path] = store;
  return store;
}

void Store::forget_all_for_tests() {
  std::lock_guard lock(g_registry_mutex);
  registry().clear();
}

Store::Store(std::filesystem::path path, std::chrono::milliseconds autosave)
    : path_(std::move(path)), autosave_(autosave) {
  saver_ = std::thread([this] { saver_loop(); });
}

Store::~Store() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (saver_.joinable()) saver_.join();
}

void Store::saver_loop() {
  pthread_setname_np(pthread_self(), "store-save");
  std::unique_lock lock(mutex_);
  while (true) {
    if (save_at_) {
      if (cv_.wait_until(lock, *save_at_, [&] { return stopping_; })) break;
      if (save_at_ && std::chrono::steady_clock::now() >= *save_at_) {
        save_at_.reset();
        if (auto r = save_locked(); !r)
          DZ_WARN(kStoreTarget, "failed to save {}: {}", path_.string(), r.error().chain());
      }
    } else {
      cv_.wait(lock, [&] { return stopping_ || save_at_.has_value(); });
      if (stopping_) break;
    }
  }
  // Changes still pending at exit are written, not lost.
  if (save_at_) (void)save_locked();
}

void Store::schedule_save() {
  save_at_ = std::chrono::steady_clock::now() + autosave_;
  cv_.notify_all();
}

std::optional<Store::Json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

void Store::set(const std::string& key, Json value) {
  {
    std::lock_guard lock(mutex_);
    data_[key] = value;
    schedule_save();
  }
  notify(key, value);
}

bool Store::remove(const std::string& key) {
  bool removed;
  {
    std::lock_guard lock(mutex_);
    removed = data_.erase(key) > 0;
    if (removed) schedule_save();
  }
  if (removed) notify(key, std::nullopt);
  return removed;
}

void Store::clear() {
  {
    std::lock_guard lock(mutex_);
    data_ = Json::object();
    schedule_save();
  }
  notify(std::nullopt, std::nullopt);
}

Store::Json Store::entries() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

size_t Store::size() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

Result<> Store::save() {
  std::lock_guard lock(mutex_);
  save_at_.reset();
  return save_locked();
}

namespace {

// The keys that `file` changed relative to `base`, applied to `target`.
void merge_changes(Store::Json& target, const Store::Json& base, const Store::Json& file) {
  for (auto it = file.begin(); it != file.end(); ++it) {
    auto b = base.find(it.key());
    if (b == base.end() || *b != it.value()) target[it.key()] = it.value();
  }
  for (auto it = base.begin(); it != base.end(); ++it) {
    if (!file.contains(it.key())) target.erase(it.key());
  }
}

}  // namespace

Result<> Store::save_locked() {
  // The whole file is replaced: an edit another program made since our last read or write
  // would be lost, so it is folded in first.
  if (auto current = read_file(path_); current && current->text) {
    if (auto parsed = parse_settings_object(*current->text); parsed && *parsed != synced_) {
      merge_changes(data_, synced_, *parsed);
      external_merged_ = true;
    }
  }
  const std::string text = data_.dump(2);
  // Written, it would be set aside as unreadable at the next start.
  if (text.size() > kMaxSettingsFileBytes) {
    return fail(fmt::format("the settings of {} would take more than {} bytes", path_.string(), kMaxSettingsFileBytes));
  }
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  // Never in place: a crash or power cut in the middle of a save would leave a truncated file,
  // which the next start sets aside, losing every setting. Owner-only: it holds the
  // phone-pairing invitation.
  if (auto r = platform::replace_file_atomically(path_, text, 0600); !r) {
    switch (r.error().step) {
      case platform::ReplaceStep::Create:
        return fail("failed to open " + path_.string(), r.error().cause);
      case platform::ReplaceStep::Write:
      case platform::ReplaceStep::Sync:
        return fail("failed to write " + path_.string(), r.error().cause);
      case platform::ReplaceStep::Rename:
        return fail("failed to replace " + path_.string(), r.error().cause);
      case platform::ReplaceStep::SyncFolder:
        // The new file is in place; only its durability is in doubt.
        synced_ = data_;
        return fail("failed to sync the folder of " + path_.string(), r.error().cause);
    }
  }
  synced_ = data_;
  return {};
}

Result<> Store::reload() {
  auto file = read_file(path_);
  if (!file) return std::unexpected(file.error());
  if (file->unfit) return fail("the settings file cannot be read: " + *file->unfit);
  Json next = Json::object();
  if (file->text) {
    auto parsed = parse_settings_object(*file->text);
    if (!parsed) return std::unexpected(parsed.error());
    next = std::move(*parsed);
  }
  {
    std::lock_guard lock(mutex_);
    data_ = next;
    synced_ = std::move(next);
    save_at_.reset();
  }
  notify(std::nullopt, std::nullopt);
  return {};
}

Result<bool> Store::take_in_file() {
  bool changed;
  {
    // Read under the lock that saves hold: a save landing between our read and the comparison
    // would make its own older file look like an edit and be taken back.
    std::lock_guard lock(mutex_);
    auto file = read_file(path_);
    if (!file) return std::unexpected(file.error());
    if (file->unfit) return fail("the settings file cannot be read: " + *file->unfit);
    if (!file->text) return false;  // deleted or moved away: nothing to take in
    if (!text::is_valid_utf8(*file->text)) return fail("the settings file is not UTF-8 text");
    auto parsed = parse_settings_object(*file->text);
    if (!parsed) return std::unexpected(parsed.error());
    changed = std::exchange(external_merged_, false);
    if (*parsed != synced_) {
      merge_changes(data_, synced_, *parsed);
      synced_ = std::move(*parsed);
      if (data_ != synced_) {
        schedule_save();
      } else {
        save_at_.reset();
      }
      changed = true;
    }
  }
  if (changed) notify(std::nullopt, std::nullopt);
  return changed;
}

std::optional<std::string> Store::take_open_warning() {
  std::lock_guard lock(mutex_);
  return std::exchange(open_warning_, std::nullopt);
}

Store::Json Store::last_synced() const {
  std::lock_guard lock(mutex_);
  return synced_;
}

void Store::on_change(ChangeFn fn) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(fn));
}

void Store::notify(const std::optional<std::string>& key, const std::optional<Json>& value) {
  std::vector<ChangeFn> copy;
  {
    std::lock_guard lock(listeners_mutex_);
    copy = listeners_;
  }
  for (auto& fn : copy) fn(key, value);
}

}  // namespace dz::shell
