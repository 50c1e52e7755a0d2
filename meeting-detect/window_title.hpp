// The test applied to a browser's top-level window titles: is it a Google Meet call?
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "meeting-detect/detector.hpp"

namespace dz::meeting {

// "Google Meet" alone, or "Meet - " / "Meet – " followed by the meeting's name; case matters.
// The title is trimmed of Unicode white space first; ill-formed UTF-8 is read leniently.
bool is_meeting_title(std::string_view title);

// Walks the windows and answers the first browser user whose process shows a Meet window. Titles
// are read only of visible windows owned by one of `browsers`' pids.
std::optional<MicrophoneUser> is_meeting_window_title(MeetingSystem& system,
                                                      const std::vector<MicrophoneUser>& browsers);

}  // namespace dz::meeting
