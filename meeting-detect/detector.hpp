// The meeting detector: tells whether Zoom, Teams, or a browser showing a Google Meet window is
// using the microphone, from three operating-system sources, and reports each change that has held
// long enough. It knows nothing of the application.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting-detect/channel.hpp"

namespace dz::meeting {

enum class MeetingSource : uint8_t { Zoom, Teams, Meet };
// "zoom", "teams", "meet".
std::string_view meeting_source_text(MeetingSource source);

struct MeetingState {
  bool active = false;
  std::optional<MeetingSource> source;  // none whenever `active` is false
  bool operator==(const MeetingState&) const = default;
};

struct MeetingDetectionResult {
  bool active = false;
  std::optional<MeetingSource> source;
  bool mic_busy = false;
  bool browser_on_mic = false;
  bool operator==(const MeetingDetectionResult&) const = default;
};

// One application that is using the microphone now.
struct MicrophoneUser {
  std::string name;
  std::optional<std::string> executable_path;  // desktop applications
  std::optional<std::string> package_id;       // sandboxed applications (Flatpak / portal id)
  std::optional<uint32_t> pid;                 // browsers matched to a running process
  bool operator==(const MicrophoneUser&) const = default;
};

enum class MeetingAppKind : uint8_t { Zoom, Teams, Browser };

struct ProcessEntry {
  uint32_t pid = 0;
  std::optional<std::string> executable_path;  // none when it cannot be read
};

using WindowId = uint64_t;

// The three sources the detector polls. The Linux implementation reads PulseAudio, /proc and X11;
// tests put substitutes in.
class MeetingSystem {
 public:
  virtual ~MeetingSystem() = default;
  // The applications recording from a capture source now, in the sound server's order.
  virtual std::vector<MicrophoneUser> microphone_users() = 0;
  // A fresh snapshot of the running processes.
  virtual std::vector<ProcessEntry> processes() = 0;
  // Offers every top-level window in the system's order until `visit` answers false.
  virtual void enumerate_windows(const std::function<bool(WindowId)>& visit) = 0;
  virtual bool window_visible(WindowId id) = 0;
  virtual std::optional<uint32_t> window_pid(WindowId id) = 0;
  // The title as UTF-8 (possibly ill-formed); none when it cannot be read.
  virtual std::optional<std::string> window_title(WindowId id) = 0;
};

// The PulseAudio, /proc and X11 sources. Connections are made lazily and kept; a source that cannot
// be reached reads as empty.
std::unique_ptr<MeetingSystem> make_linux_meeting_system();

// The monotonic clock of the loop and its waits on the stop channel; tests put a fake one in.
class DetectorClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  enum class Wake { Timeout, Stop };
  virtual ~DetectorClock() = default;
  virtual time_point now() = 0;
  // Waits on the stop channel until `deadline`: Stop for a message or a dropped sending side.
  virtual Wake wait_for_stop(const Receiver<Empty>& stop, time_point deadline) = 0;
};
std::shared_ptr<DetectorClock> steady_detector_clock();

struct MeetingDetectorConfig {
  Sender<MeetingState> events;
  Receiver<Empty> stop;
  std::chrono::milliseconds poll_interval{500};
  std::chrono::milliseconds activate_debounce{400};
  // Indexed by `mic_busy` of the current pass.
  std::array<std::chrono::milliseconds, 2> deactivate_debounce{std::chrono::milliseconds(600), std::chrono::seconds(5)};
  std::shared_ptr<MeetingSystem> system;  // none: the Linux sources
  std::shared_ptr<DetectorClock> clock;   // none: the steady clock
};

// The body of the detector thread; returns when the detector stops.
void run_meeting_detector(MeetingDetectorConfig config);

// One detection pass. Without `scan_titles` no window is looked at, so Meet cannot be recognised.
MeetingDetectionResult detect_meeting_once(MeetingSystem& system, bool scan_titles);

std::optional<MeetingAppKind> classify_meeting_app(const MicrophoneUser& user);

// Trimmed of Unicode white space, ASCII capitals lowered: the form every table entry is in.
std::string normalize_app_name(std::string_view text);

// Browsers with an executable path become one copy per running process of the same path (ASCII
// case aside), each carrying that pid; everything else stays as it is.
std::vector<MicrophoneUser> attach_browser_pids(std::vector<MicrophoneUser> users, MeetingSystem& system);

}  // namespace dz::meeting
