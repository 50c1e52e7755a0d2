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
// The height for one line of text; a longer message makes the window taller (its page asks).
inline constexpr int kIndicatorHeight = 80;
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
  // The window's height (logical pixels) and the monitor it was last placed on.
  int height = kIndicatorHeight;
  std::optional<shell::MonitorInfo> monitor;
};

// Where an indicator `height` logical pixels tall goes on a monitor, in physical pixels: centred
// in the work area, its bottom edge 48 logical pixels above the work area's bottom.
std::pair<int32_t, int32_t> dictation_indicator_position(const shell::MonitorInfo& monitor,
                                                         int height = kIndicatorHeight);

bool is_dictation_indicator_enabled(shell::App& app);
Result<> create_dictation_indicator_window(shell::App& app);
Result<> position_dictation_indicator(shell::App& app);
void on_dictation_indicator_page_load(shell::App& app, const std::string& url);
// Takes the height the page measured for its card: the window grows or shrinks to it and keeps
// its bottom gap.
Result<> fit_dictation_indicator(shell::App& app, double height);

// Setup hook: registers the runtime and the window's fit.
void register_dictation_indicator(shell::App& app);
// Once the main window is idle: creates the hidden indicator when the setting allows it (the
// first dictation creates it otherwise).
void init_dictation_indicator_window(shell::App& app);

}  // namespace dz
