/*
 * Turns window geometry, keyed by label, into a JSON object and back, and moves that object
 * between memory and a file. Both directions use the same label test, so an untracked window is
 * skipped whether it turns up in the map or in a file. Reading is lenient: an unusable file gives
 * an empty map and an unusable field its default. Fitting a size to the screen is a separate
 * calculation that shares no state with the rest.
 */
#include "shell/window_state.hpp"

#include <algorithm>

#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"

namespace dz::shell {

bool window_state_tracked(const std::string& label) { return label != "meeting-prompt"; }

// Each axis is fitted alone. Wanted 1180 x 760 with a minimum of 800 x 640 on 900 x 620 gives 900
// x 640: the width shrinks to the room, the height stops at the minimum.
Size fit_to_work_area(Size wanted, Size minimum, Size work_area) {
  auto fit = [](int want, int least, int room) { return room > 0 ? std::max(least, std::min(want, room)) : want; };
  return {fit(wanted.width, minimum.width, work_area.width), fit(wanted.height, minimum.height, work_area.height)};
}

nlohmann::json window_states_to_json(const WindowStates& states) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    if (!window_state_tracked(label)) continue;
    out[label] = {{"x", s.x},
                  {"y", s.y},
                  {"width", s.width},
                  {"height", s.height},
                  {"maximized", s.maximized},
                  {"decorated", s.decorated},
                  {"fullscreen", s.fullscreen}};
  }
  return out;
}

WindowStates window_states_from_json(const nlohmann::json& j) {
  WindowStates out;
  if (!j.is_object()) return out;
  for (const auto& [label, v] : j.items()) {
    if (!v.is_object() || !window_state_tracked(label)) continue;
    auto num = [&](const char* k, int fallback) {
      auto it = v.find(k);
      // A fractional number such as 800.0 is not an integer to the JSON library, so it gives the
      // fallback too.
      return it != v.end() && it->is_number_integer() ? it->get<int>() : fallback;
    };
    auto flag = [&](const char* k, bool fallback) {
      auto it = v.find(k);
      return it != v.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    WindowState s;
    s.x = num("x", 0);
    s.y = num("y", 0);
    s.width = num("width", 0);
    s.height = num("height", 0);
    s.maximized = flag("maximized", false);
    s.decorated = flag("decorated", true);
    s.fullscreen = flag("fullscreen", false);
    // A missing or mistyped width or height was read as 0, so it also drops the entry here.
    if (s.width <= 0 || s.height <= 0) continue;
    out[label] = s;
  }
  return out;
}

WindowStates load_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  // With `false` as the last argument a syntax error gives a discarded value instead of an
  // exception.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return {};
  return window_states_from_json(j);
}

Result<> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  return platform::replace_file(file, window_states_to_json(states).dump(2), 0644);
}

}  // namespace dz::shell
