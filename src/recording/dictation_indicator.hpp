// The dictation indicator: a small click-through window at the bottom centre of the monitor under
// the pointer, showing the state that the front end sends for the running dictation.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/app.hpp"

namespace dz {

inline constexpr const char* kDictationIndicatorLabel = "dictation-indicator";
inline constexpr int kIndicatorWidth = 280;
inline constexpr int kIndicatorHeight = 80;  // three lines of an error message
inline constexpr int kIndicatorBottomGap = 48;

struct DictationIndicatorPayload {
  uint64_t session_id = 0;
  std::string status;
  std::optional<std::string> output;
  std::optional<std::string> message;
  static Result<DictationIndicatorPayload> from_json(const shell::Json& j);
  shell::Json to_json() const;
};

struct DictationIndicatorRuntime {
  std::mutex mutex;
  std::optional<DictationIndicatorPayload> state;
};

// Where the indicator goes on a monitor, in physical pixels: centred, its bottom edge 48 logical
// pixels above the monitor's bottom.
std::pair<int32_t, int32_t> dictation_indicator_position(const shell::MonitorInfo& monitor);

bool is_dictation_indicator_enabled(shell::App& app);
Result<> create_dictation_indicator_window(shell::App& app);
Result<> position_dictation_indicator(shell::App& app);
void on_dictation_indicator_page_load(shell::App& app, const std::string& url);

// Setup hook: registers the runtime.
void register_dictation_indicator(shell::App& app);
// Setup hook, windowed mode: creates the hidden indicator when the setting allows it.
void init_dictation_indicator_window(shell::App& app);

}  // namespace dz
