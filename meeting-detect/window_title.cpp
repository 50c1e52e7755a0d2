// The Google Meet window test and the walk over the top-level windows.
#include "meeting-detect/window_title.hpp"

#include <algorithm>

#include "platform/text/utf8.hpp"

namespace dz::meeting {

bool is_meeting_title(std::string_view raw) {
  const std::string repaired = text::repair_utf8(raw);
  const std::string_view t = text::trim_white_space(repaired);
  return t == "Google Meet" || t.starts_with("Meet - ") || t.starts_with("Meet \u2013 ");
}

std::optional<MicrophoneUser> is_meeting_window_title(MeetingSystem& system,
                                                      const std::vector<MicrophoneUser>& browsers) {
  std::optional<MicrophoneUser> found;
  system.enumerate_windows([&](WindowId id) {
    if (!system.window_visible(id)) return true;
    const auto pid = system.window_pid(id);
    if (!pid) return true;
    auto owner = std::find_if(browsers.begin(), browsers.end(), [&](const MicrophoneUser& u) { return u.pid == pid; });
    if (owner == browsers.end()) return true;
    // Only now, for a browser's window, is the title read.
    const auto title = system.window_title(id);
    if (!title || title->empty() || !is_meeting_title(*title)) return true;
    found = *owner;
    return false;
  });
  return found;
}

}  // namespace dz::meeting
