#include "shell/store.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/local_time.hpp"
#include "platform/log.hpp"

namespace dz::shell {
namespace {

constexpr const char* kTarget = "dividavido_zavozaduzo::store";

std::mutex g_registry_mutex;
std::map<std::filesystem::path, std::shared_ptr<Store>>& registry() {
  static auto* r = new std::map<std::filesystem::path, std::shared_ptr<Store>>();
  return *r;
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail("open " + p.string(), errno_error());
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::optional<std::string>(ss.str());
}

std::string corrupt_suffix() { return platform::local_time_text("%Y%m%d-%H%M%S"); }

// Walks the text without building anything and stops at the first level past the limit: copying,
// comparing and printing a value recurse once per level, so a deep value would overflow the stack.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthCheck(size_t max_depth) : max_(max_depth) {}
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    if (++depth_ <= max_) return true;
    too_deep = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  size_t max_;
  size_t depth_ = 0;
};

}  // namespace

bool json_nesting_within(std::string_view text, size_t max_depth) {
  DepthCheck check(max_depth);
  (void)nlohmann::json::sax_parse(text, &check);
  return !check.too_deep;
}

Result<nlohmann::json> parse_settings_object(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return fail("the settings file is empty");
  if (text[i] != '{') return fail("the settings file does not hold a JSON object");
  if (!json_nesting_within(text, kMaxSettingsDepth)) {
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
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error().context("failed to read the settings file"));
  if (*text) {
    auto parsed = parse_settings_object(**text);
    if (parsed) {
      store->data_ = *parsed;
      store->synced_ = *parsed;
    } else {
      // A broken file must not lock the user out on every start: keep it aside, start empty.
      auto aside = path;
      aside += ".corrupt-" + corrupt_suffix();
      std::error_code ec;
      std::filesystem::rename(path, aside, ec);
      store->open_warning_ = "settings file " + path.string() + " could not be read (" + parsed.error().message() +
                             "); set aside as " + aside.string();
      if (ec) *store->open_warning_ += " failed: " + ec.message();
      DZ_WARN(kTarget, "{}", *store->open_warning_);
    }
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
        if (auto r = save_locked(); !r) DZ_WARN(kTarget, "failed to save {}: {}", path_.string(), r.error().chain());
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
  if (auto current = read_file(path_); current && *current) {
    if (auto parsed = parse_settings_object(**current); parsed && *parsed != synced_) {
      merge_changes(data_, synced_, *parsed);
      external_merged_ = true;
    }
  }
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  // Never in place: a crash or power cut in the middle of a save would leave a truncated file,
  // which the next start sets aside, losing every setting. Owner-only: it holds the
  // phone-pairing invitation.
  if (auto r = platform::replace_file_atomically(path_, data_.dump(2), 0600); !r) {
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
  auto text = read_file(path_);
  if (!text) return std::unexpected(text.error());
  Json next = Json::object();
  if (*text) {
    auto parsed = parse_settings_object(**text);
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

bool Store::apply_external(const Json& file_object) {
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = std::exchange(external_merged_, false);
    if (file_object != synced_) {
      merge_changes(data_, synced_, file_object);
      synced_ = file_object;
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
