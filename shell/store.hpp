// The settings store: one in-memory JSON object per file, shared by every opener (the backend and
// the pages), saved a short delay after the last change or at once on request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace dz::shell {

class Store {
 public:
  using Json = nlohmann::json;
  // Called after each change with the key and the new value (none when deleted), and with no key
  // after a clear, reset or reload.
  using ChangeFn = std::function<void(const std::optional<std::string>& key, const std::optional<Json>& value)>;

  // Opens the shared store of `path`, loading it on first open. A file that does not parse is set
  // aside as "<name>.corrupt-<timestamp>" and the store starts empty.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path,
                                             std::chrono::milliseconds autosave = std::chrono::milliseconds(100));
  // Tests only: forgets every shared store.
  static void forget_all_for_tests();

  ~Store();

  const std::filesystem::path& path() const { return path_; }
  std::optional<Json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool remove(const std::string& key);
  void clear();
  Json entries() const;  // the whole object
  std::vector<std::string> keys() const;
  size_t size() const;

  // Writes the whole object now, replacing the file atomically (mode 0600).
  Result<> save();
  // Replaces the memory with the file (a missing file gives an empty store).
  Result<> reload();

  // What the store last wrote to or read from the file; an edit is external when the file differs.
  Json last_synced() const;

  // Takes in an edit made to the file by another program: the keys it changed since the store
  // last wrote or read the file are applied on top of the store, so changes still waiting for
  // their save survive. The file is read under the store's lock, so the store's own saves are
  // never mistaken for an edit. Answers whether the store changed (also when a save of the store
  // had already folded the edit in); a missing file changes nothing; a file that is not a
  // settings object is an error and the store is left alone.
  Result<bool> take_in_file();

  // The warning of the open (a broken file set aside), once; the store opens before logging.
  std::optional<std::string> take_open_warning();

  void on_change(ChangeFn fn);

 private:
  Store(std::filesystem::path path, std::chrono::milliseconds autosave);
  void schedule_save();
  void notify(const std::optional<std::string>& key, const std::optional<Json>& value);
  void saver_loop();
  Result<> save_locked();

  std::filesystem::path path_;
  std::chrono::milliseconds autosave_;
  mutable std::mutex mutex_;
  Json data_ = Json::object();
  Json synced_ = Json::object();
  bool external_merged_ = false;
  std::optional<std::string> open_warning_;
  std::vector<ChangeFn> listeners_;
  std::mutex listeners_mutex_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> save_at_;
  bool stopping_ = false;
  std::thread saver_;
};

// The settings the program writes come to a few kilobytes (the longest values are prompts and
// recent lists); a file far beyond that is not a settings file, and reading, parsing and rewriting
// it at every save would stall the program. Such a file is set aside as unreadable.
inline constexpr size_t kMaxSettingsFileBytes = 1 << 20;
// Deeper than any setting the program writes; a file nested deeper is treated as unreadable.
inline constexpr size_t kMaxSettingsDepth = 128;

// Parses a settings file: leading white space skipped; it must be one JSON object and nothing after,
// at most `kMaxSettingsDepth` levels deep.
Result<nlohmann::json> parse_settings_object(const std::string& text);

}  // namespace dz::shell
